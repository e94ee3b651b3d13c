#pragma once

#include <QDate>
#include <QImage>
#include <QObject>
#include <QTime>

#include "ComputerControlInterface.h"

// A PNG file of a student computer's screen in the screenshot folder. Its file name, its PNG text
// entries and a caption drawn into the image record whose screen it was, from which computer and
// when; the readers prefer the text entries and fall back to the file name.
class CORLAN_CORE_EXPORT Screenshot : public QObject
{
    Q_OBJECT
public:
    enum class MetaData {
        User,
        Host,
        Date,
        Time
    };
    Q_ENUM(MetaData)

    // Loads the image when the file exists.
    explicit Screenshot(const QString& fileName = {}, QObject* parent = nullptr);

    // Runs in the GUI thread: it paints and may show a message box.
    void take(const ComputerControlInterface::Pointer& computerControlInterface);

    // The host part is reduced to a safe file name, so the result never names another folder.
    static QString constructFileName(const QString& user, const QString& hostAddress, QDate date, QTime time);
    static QString metaDataKey(MetaData key);

    const QString& fileName() const
    {
        return m_fileName;
    }

    const QImage& image() const
    {
        return m_image;
    }

    QString user() const;
    QString host() const;
    // In the system locale's short format; empty when there is no valid date.
    QString date() const;
    QString time() const;

    using QObject::property;
    QString property(const QString& key, int section) const;
    QString fileNameSection(int section) const;

private:
    static void reportFailure(const QString& message);

    QString m_fileName;
    QImage m_image;
};
