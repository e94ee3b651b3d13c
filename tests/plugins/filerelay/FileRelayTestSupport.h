/*
 * Test doubles and helpers for the file relay plug-in. RecordingPresenter records errors,
 * questions and opened URLs, and answers questions from a queue the test fills. RecordingTargets
 * records messages instead of sending them; its busy and offline lists decide the queue and
 * collectable answers, and onSend lets a test react to each send. message builds a FeatureMessage,
 * and InProcessPlugin sets up a plug-in folder, a core and the plug-in, and tears them down in
 * reverse.
 */
#pragma once

#include <QFile>
#include <QList>
#include <QUrl>

#include <functional>
#include <memory>

#include "CoreTestSupport.h"
#include "CorlanCore.h"
#include "FeatureMessage.h"
#include "FeatureTestMaster.h"
#include "FileTestHelpers.h"
#include "FileRelayPlugin.h"
#include "FileRelayPresenter.h"

// Keeps what the student-side code would have shown and opened, and answers its questions.
class RecordingPresenter : public FileRelayPresenter
{
public:
    void showError(const QString& title, const QString& text) override
    {
        // Stored as "title: text", so a test can match both parts in one string.
        errors.append(title + QStringLiteral(": ") + text);
    }

    QMessageBox::StandardButton ask(QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) override
    {
        Q_UNUSED(icon)
        Q_UNUSED(buttons)
        questions.append(title + QStringLiteral(": ") + text);
        // Answers are used first in, first out. With answers {Yes} and two questions, the first
        // gets Yes and the second gets the default button.
        return answers.isEmpty() ? defaultButton : answers.takeFirst();
    }

    bool openUrl(const QUrl& url) override
    {
        opened.append(url);
        // Nothing is opened; the URL is only recorded, and the call reports success.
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
        // Recorded before the hook runs, so onSend already sees this message in sent.
        sent.append({computer, message});
        if (onSend) {
            onSend(computer, message);
        }
    }

    bool isQueueEmpty(const ComputerControlInterface::Pointer& computer) override
    {
        // Busy computers are identified by their raw pointer, not by comparing their contents.
        return !busy.contains(computer.data());
    }

    bool isCollectable(const ComputerControlInterface::Pointer& computer) override
    {
        // Collectable only with a logged-in user and when the computer is not marked offline.
        return !computer->userLoginName().isEmpty() && !offline.contains(computer.data());
    }

    QList<FeatureMessage> messagesTo(const ComputerControlInterface::Pointer& computer) const
    {
        QList<FeatureMessage> messages;
        for (const auto& entry : sent) {
            // Keeps the order of sending, so the test can check the sequence of commands to one
            // computer.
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

using namespace FileTestHelpers;

using Command = FileRelayPlugin::FeatureCommand;
using Argument = FileRelayPlugin::Argument;

inline FeatureMessage message(Command command, std::initializer_list<std::pair<Argument, QVariant>> arguments = {},
                              const Feature::Uid& uid = FileRelayPlugin::DistributeFilesUid)
{
    // Defaults to the distribute-files feature; the command travels as its int value.
    FeatureMessage result(uid, int(command));
    for (const auto& argument : arguments) {
        result.setArgument(argument.first, argument.second);
    }
    return result;
}

}

// The plug-in object in the test's own process, over a core of the given component: with the
// build's real platform, or with the test platform.
class InProcessPlugin
{
public:
    InProcessPlugin(CorlanCore::Component component, const QString& logName, bool realPlatform)
    {
        if (realPlatform) {
            // Made with an empty list, and then only the platform plug-in of the build is copied
            // in.
            folder = std::make_unique<CoreTestSupport::PluginFolder>(QStringList{});
            FeatureTestSupport::copyBuiltPlugin(folder->path(), QStringLiteral("win32-platform"));
        } else {
            folder = std::make_unique<CoreTestSupport::PluginFolder>();
        }
        // Created after the folder exists.
        core = std::make_unique<CorlanCore>(QCoreApplication::instance(), component, logName);
        plugin = std::make_unique<FileRelayPlugin>();
    }

    ~InProcessPlugin()
    {
        // The plug-in is released before the core, and the folder goes last as a member.
        plugin.reset();
        core.reset();
    }

    std::unique_ptr<CoreTestSupport::PluginFolder> folder;
    std::unique_ptr<CorlanCore> core;
    std::unique_ptr<FileRelayPlugin> plugin;
};
