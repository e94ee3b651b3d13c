#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QList>
#include <QUrl>

#include <functional>

#include "FeatureMessage.h"
#include "FileRelayPlugin.h"
#include "FileRelayPresenter.h"

// Keeps what the student-side code would have shown and opened, and answers its questions.
class RecordingPresenter : public FileRelayPresenter
{
public:
    void showError(const QString& title, const QString& text) override
    {
        errors.append(title + QStringLiteral(": ") + text);
    }

    QMessageBox::StandardButton ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) override
    {
        Q_UNUSED(icon)
        Q_UNUSED(buttons)
        questions.append(title + QStringLiteral(": ") + text);
        return answers.isEmpty() ? defaultButton : answers.takeFirst();
    }

    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        return true;
    }

    QStringList errors;
    QStringList questions;
    QList<QMessageBox::StandardButton> answers;
    QList<QUrl> opened;
};

// Computers that keep every message instead of sending it; a computer marked busy reports a
// message waiting in its queue.
class RecordingTargets : public FileRelayTargets
{
public:
    struct Sent
    {
        ComputerControlInterface::Pointer computer;
        FeatureMessage message;
    };

    void send(const ComputerControlInterface::Pointer& computer, const FeatureMessage& message) override
    {
        sent.append({computer, message});
        if (onSend) {
            onSend(computer, message);
        }
    }

    bool isQueueEmpty(const ComputerControlInterface::Pointer& computer) override
    {
        return !busy.contains(computer.data());
    }

    bool isCollectable(const ComputerControlInterface::Pointer& computer) override
    {
        return !computer->userLoginName().isEmpty() && !offline.contains(computer.data());
    }

    QList<FeatureMessage> messagesTo(const ComputerControlInterface::Pointer& computer) const
    {
        QList<FeatureMessage> messages;
        for (const auto& entry : sent) {
            if (entry.computer == computer) {
                messages.append(entry.message);
            }
        }
        return messages;
    }

    QList<Sent> sent;
    QList<const ComputerControlInterface*> busy;
    QList<const ComputerControlInterface*> offline;
    std::function<void(const ComputerControlInterface::Pointer&, const FeatureMessage&)> onSend;
};

namespace FileRelayTestSupport
{

using Command = FileRelayPlugin::FeatureCommand;
using Argument = FileRelayPlugin::Argument;

inline FeatureMessage message(Command command, std::initializer_list<std::pair<Argument, QVariant>> arguments = {},
                              const Feature::Uid& uid = FileRelayPlugin::DistributeFilesUid)
{
    FeatureMessage result(uid, int(command));
    for (const auto& argument : arguments) {
        result.setArgument(argument.first, argument.second);
    }
    return result;
}

inline QByteArray sha256(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}

// Deterministic content of the given size that differs from chunk to chunk.
inline QByteArray content(qint64 size, char seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 31 + i / 4099 + seed) & 0xff);
    }
    return data;
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}
