/*
 * A Screenshot either loads an existing PNG by file name or, through take(), stamps a caption onto
 * a computer's current framebuffer and saves it in the screenshot folder. The user, host, date and
 * time are written both into the PNG's text entries and into the file name, whose four
 * underscore-separated sections come from constructFileName(). The accessors read the text entry
 * first and fall back to the matching file name section. Every failure in take() goes through
 * reportFailure() and leaves nothing written.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaEnum>
#include <QMessageBox>
#include <QPainter>
#include <QRegularExpression>

#include "Filesystem.h"
#include "PlatformFilesystemFunctions.h"
#include "PlatformPluginInterface.h"
#include "Screenshot.h"

// An empty or missing file leaves m_image null, so every accessor then answers from the file name
// alone.
Screenshot::Screenshot(const QString& fileName, QObject* parent) :
    QObject(parent),
    m_fileName(fileName)
{
    if (!m_fileName.isEmpty() && QFileInfo::exists(m_fileName)) {
        m_image.load(m_fileName);
    }
}

// The steps run in this order: check the folder, build and confine the file name, check the
// framebuffer, open the file, paint, set the text entries, save. Each failing step returns before
// any file is written.
void Screenshot::take(const ComputerControlInterface::Pointer& computerControlInterface)
{
    auto user = computerControlInterface->userLoginName();
    if (user.isEmpty()) {
        user = tr("unknown");
    }

    auto* filesystem = CorlanCore::instance()->filesystem();
    const auto directory = filesystem->screenshotDirectoryPath();
    if (!filesystem->ensurePathExists(directory)) {
        reportFailure(tr("Could not take a screenshot as directory %1 doesn't exist and couldn't be created.")
                          .arg(directory));
        return;
    }

    const auto& hostAddress = computerControlInterface->computer().hostAddress();
    // One moment for the file name and the text entries, so that both always agree.
    const auto now = QDateTime::currentDateTime();
    const auto fileName = QDir(directory).filePath(constructFileName(user, hostAddress, now.date(), now.time()));

    // The host address comes from the directory or the network: whatever it holds, the file
    // must land in the screenshot folder.
    if (QDir::cleanPath(QFileInfo(fileName).absolutePath()) != QDir::cleanPath(QDir(directory).absolutePath())) {
        reportFailure(tr("Could not take a screenshot as the file name %1 would leave directory %2.")
                          .arg(fileName, directory));
        return;
    }

    // A picture allocated but not filled yet (just connected, or just resized) is black, not the
    // computer's screen.
    auto image = computerControlInterface->framebuffer();
    if (image.isNull() || !computerControlInterface->hasValidFramebuffer()) {
        reportFailure(tr("Could not take a screenshot of %1 as its screen has not been received yet.")
                          .arg(hostAddress));
        return;
    }

    QFile file(fileName);
    // The file is opened through the platform plugin, with read and write permission for the owner
    // only.
    if (!CorlanCore::instance()->platformPlugin()->filesystemFunctions().openFileSafely(
            &file, QFile::WriteOnly | QFile::Truncate, QFile::ReadOwner | QFile::WriteOwner)) {
        reportFailure(tr("Could not open screenshot file %1 for writing.").arg(fileName));
        return;
    }

    const auto& userFullName = computerControlInterface->userFullName();
    // The full name is appended in parentheses when it is known, as in "alice (Full Name)".
    const auto userText = userFullName.isEmpty() ? user : QStringLiteral("%1 (%2)").arg(user, userFullName);
    const auto date = now.date().toString(Qt::ISODate);
    const auto time = now.time().toString(Qt::ISODate);
    const auto caption = QStringLiteral("%1@%2 %3 %4").arg(userText, hostAddress, date, time);

    const QImage icon(QStringLiteral(":/core/icon16.png"));

    QPainter painter(&image);
    auto font = painter.font();
    font.setPointSize(14);
    font.setWeight(QFont::Bold);
    painter.setFont(font);

    const auto metrics = painter.fontMetrics();
    const auto textWidth = metrics.horizontalAdvance(caption);
    const auto textBounds = metrics.boundingRect(caption);
    const auto textHeight = textBounds.bottom() - textBounds.top();
    // The box is the text height plus 14 px tall and ends 15 px above the bottom edge. For a 1080
    // px image and 20 px text, boxTop is 1031 and the box spans y 1031 to 1065.
    const auto boxTop = image.height() - textHeight - 29;

    // Horizontally, the box starts at x 14, the icon sits at x 22 and the text at icon width + 29.
    // The box ends 12 px after the text, at icon width + text width + 41. The white fill at alpha
    // 160 keeps the screen faintly visible behind the caption.
    painter.fillRect(QRect(QPoint(14, boxTop), QPoint(icon.width() + textWidth + 41, image.height() - 15)),
                     QColor(255, 255, 255, 160));
    // Centres the icon in the box: with 20 px text and a 16 px icon it sits (20 + 15 - 16) / 2 = 9
    // px below boxTop.
    painter.drawImage(22, boxTop + (textHeight + 15 - icon.height()) / 2, icon);
    painter.drawText(icon.width() + 29, boxTop + 7 + metrics.ascent(), caption);
    painter.end();

    // These become PNG text entries, which property() prefers over the file name when the file is
    // loaded again.
    image.setText(metaDataKey(MetaData::User), userText);
    image.setText(metaDataKey(MetaData::Host), hostAddress);
    image.setText(metaDataKey(MetaData::Date), date);
    image.setText(metaDataKey(MetaData::Time), time);

    m_fileName = fileName;
    m_image = image;

    // PNG is lossless, so the quality value only trades file size against encoding time.
    if (!m_image.save(&file, "PNG", 50)) {
        // an empty or partial file would later be listed as a screenshot
        file.remove();
        reportFailure(tr("Could not write screenshot file %1.").arg(fileName));
        return;
    }
    file.close();

    // Lets whatever lists the screenshot folder pick up the new file.
    Q_EMIT filesystem->screenshotDirectoryModified();
}

// Underscores are removed from the user part and turned into hyphens in the host part, so the name
// always splits into exactly four sections. Every ':' then becomes '-', including those in IPv6
// addresses and the ISO time; for example, host "fe80::1" gives "fe80--1".
QString Screenshot::constructFileName(const QString& user, const QString& hostAddress, QDate date, QTime time)
{
    static const QRegularExpression userCharacters(QStringLiteral("[^a-z0-9.]"));
    // Everything that could separate the file name's sections or name another folder goes.
    static const QRegularExpression hostCharacters(QStringLiteral("[^A-Za-z0-9.:-]"));

    const auto userPart = CorlanCore::stripDomain(user).toLower().remove(userCharacters);
    const auto hostPart = QString(hostAddress).replace(hostCharacters, QStringLiteral("-"));

    return QStringLiteral("%1_%2_%3_%4.png")
        .arg(userPart, hostPart, date.toString(Qt::ISODate), time.toString(Qt::ISODate))
        .replace(QLatin1Char(':'), QLatin1Char('-'));
}

// Returns the enumerator's own name through Qt's meta-enum, for example "User" for MetaData::User.
// This name is the key of the PNG text entry.
QString Screenshot::metaDataKey(MetaData key)
{
    return QString::fromLatin1(QMetaEnum::fromType<MetaData>().valueToKey(int(key)));
}

QString Screenshot::user() const
{
    return property(metaDataKey(MetaData::User), 0);
}

QString Screenshot::host() const
{
    return property(metaDataKey(MetaData::Host), 1);
}

// The ISO date from the text entry or the third file name section is shown in the system locale's
// short format.
QString Screenshot::date() const
{
    return QLocale::system().toString(QDate::fromString(property(metaDataKey(MetaData::Date), 2), Qt::ISODate),
                                      QLocale::ShortFormat);
}

// A text entry already holds "14:05:09" with no '.' or '-', so it passes through unchanged; the
// file name section "14-05-09.png" becomes the same value.
QString Screenshot::time() const
{
    // the file name's last section still carries ".png" and hyphens for the colons
    return property(metaDataKey(MetaData::Time), 3).section(QLatin1Char('.'), 0, 0).replace(QLatin1Char('-'),
                                                                                             QLatin1Char(':'));
}

// An empty text entry counts as absent, which covers images loaded without metadata and a null
// m_image.
QString Screenshot::property(const QString& key, int section) const
{
    const auto text = m_image.text(key);
    return text.isEmpty() ? fileNameSection(section) : text;
}

// value() yields an empty string when the file name has fewer sections than asked for.
QString Screenshot::fileNameSection(int section) const
{
    return QFileInfo(m_fileName).fileName().split(QLatin1Char('_')).value(section);
}

// The message is always logged; a message box is shown only in a QApplication, so console and
// service processes never block on a dialog.
void Screenshot::reportFailure(const QString& message)
{
    vCritical() << message;

    if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QMessageBox::critical(nullptr, tr("Screenshot"), message);
    }
}
