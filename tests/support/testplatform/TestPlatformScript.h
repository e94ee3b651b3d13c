#pragma once

#include <QDebug>
#include <QHash>
#include <QMutex>
#include <QPointer>

#include "TestPlatform.h"

class TestKeyboardShortcutTrapper;
class TestStandardInputReader;

// The state behind the test platform: the script tests set and the calls the function sets
// received. Thread-safe, since the function sets are called from any thread.
class TestPlatformScript
{
public:
    // Records the call and returns its scripted answer; invalid when nothing is scripted for it.
    QVariant call(const QString& operation, const QVariantList& arguments = {});

    // The scripted answer as the operation's result type; the default when nothing is scripted or
    // the script holds a value of a type that does not fit (with a warning, to catch typos early).
    template <typename T>
    T answer(const QString& operation, const QVariantList& arguments, const T& defaultAnswer)
    {
        const auto scripted = call(operation, arguments);
        if (!scripted.isValid()) {
            return defaultAnswer;
        }
        if (!scripted.canConvert<T>()) {
            qWarning() << "TestPlatform: the answer" << scripted << "does not fit the result of" << operation;
            return defaultAnswer;
        }
        return scripted.value<T>();
    }

    void setAnswer(const QString& operation, const QVariant& answer);
    void setAnswerFor(const QString& operation, const QVariant& firstArgument, const QVariant& answer);
    void queueAnswers(const QString& operation, const QVariantList& answers);

    void addAccount(const QString& username, const crypto::SecureArray& password);
    bool hasAccount(const QString& username, const crypto::SecureArray& password) const;

    QList<TestPlatformCall> calls() const;
    void clearCalls();
    void reset();

    void addStandardInputReader(TestStandardInputReader* reader);
    QList<TestStandardInputReader*> standardInputReaders() const;
    void addKeyboardShortcutTrapper(TestKeyboardShortcutTrapper* trapper);
    QList<TestKeyboardShortcutTrapper*> keyboardShortcutTrappers() const;

private:
    template <typename T>
    static QList<T*> living(const QList<QPointer<T>>& objects);

    mutable QMutex m_mutex;
    QList<TestPlatformCall> m_calls;
    QHash<QString, QVariant> m_answers;
    QHash<QString, QList<QPair<QVariant, QVariant>>> m_keyedAnswers;
    QHash<QString, QVariantList> m_queuedAnswers;
    QHash<QString, crypto::SecureArray> m_accounts;
    QList<QPointer<TestStandardInputReader>> m_standardInputReaders;
    QList<QPointer<TestKeyboardShortcutTrapper>> m_keyboardShortcutTrappers;
};
