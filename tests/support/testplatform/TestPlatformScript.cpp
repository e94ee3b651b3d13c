/*
 * Implements the script's mutex-guarded state: a log of calls, three kinds of scripted answers
 * looked up in a fixed order, test accounts, and weak registries of readers and trappers. Each
 * public method holds the lock for its whole body.
 */
#include "TestPlatformFunctions.h"
#include "TestPlatformScript.h"

QVariant TestPlatformScript::call(const QString& operation, const QVariantList& arguments)
{
    QMutexLocker locker(&m_mutex);
    // The call is logged before any lookup, so it appears in calls() even when nothing is scripted
    // for it.
    m_calls.append({operation, arguments});

    // Queued answers win and are consumed one per call, in order. For example, after
    // queueAnswers("op", {1, 2}) and setAnswer("op", 3), three calls return 1, 2, then 3. An
    // emptied queue stays in the hash but is skipped.
    if (auto queued = m_queuedAnswers.find(operation); queued != m_queuedAnswers.end() && !queued->isEmpty()) {
        return queued->takeFirst();
    }
    // Keyed answers match only the first argument, by QVariant equality, and the earliest matching
    // entry wins. A call with no arguments never uses them.
    if (!arguments.isEmpty()) {
        for (const auto& [key, answer] : m_keyedAnswers.value(operation)) {
            if (key == arguments.first()) {
                return answer;
            }
        }
    }
    // Falls back to the fixed answer. value() yields an invalid QVariant when none is set, which
    // answer<T> turns into its default.
    return m_answers.value(operation);
}

void TestPlatformScript::setAnswer(const QString& operation, const QVariant& answer)
{
    QMutexLocker locker(&m_mutex);
    m_answers[operation] = answer;
}

void TestPlatformScript::setAnswerFor(const QString& operation, const QVariant& firstArgument, const QVariant& answer)
{
    QMutexLocker locker(&m_mutex);
    auto& keyed = m_keyedAnswers[operation];
    // An existing key is overwritten in place, so each first argument has at most one entry and
    // keeps its position.
    for (auto& entry : keyed) {
        if (entry.first == firstArgument) {
            entry.second = answer;
            return;
        }
    }
    keyed.append({firstArgument, answer});
}

void TestPlatformScript::queueAnswers(const QString& operation, const QVariantList& answers)
{
    QMutexLocker locker(&m_mutex);
    // Appends to any answers still queued instead of replacing them.
    m_queuedAnswers[operation].append(answers);
}

void TestPlatformScript::addAccount(const QString& username, const crypto::SecureArray& password)
{
    QMutexLocker locker(&m_mutex);
    m_accounts[username] = password;
}

bool TestPlatformScript::hasAccount(const QString& username, const crypto::SecureArray& password) const
{
    QMutexLocker locker(&m_mutex);
    const auto account = m_accounts.find(username);
    // Both the username and the exact password must match. Calling addAccount with a known name
    // replaces that account's password.
    return account != m_accounts.end() && *account == password;
}

QList<TestPlatformCall> TestPlatformScript::calls() const
{
    QMutexLocker locker(&m_mutex);
    return m_calls;
}

void TestPlatformScript::clearCalls()
{
    QMutexLocker locker(&m_mutex);
    m_calls.clear();
}

// Clears the scripted answers, accounts and log, but not the reader and trapper registries.
void TestPlatformScript::reset()
{
    QMutexLocker locker(&m_mutex);
    m_calls.clear();
    m_answers.clear();
    m_keyedAnswers.clear();
    m_queuedAnswers.clear();
    m_accounts.clear();
}

void TestPlatformScript::addStandardInputReader(TestStandardInputReader* reader)
{
    QMutexLocker locker(&m_mutex);
    // Entries whose objects were destroyed are pruned before adding, so the list does not grow
    // with dead pointers. Adding the same reader twice keeps both entries, and that reader then
    // receives each fed line twice.
    m_standardInputReaders.removeIf([](const auto& known) { return known.isNull(); });
    m_standardInputReaders.append(reader);
}

QList<TestStandardInputReader*> TestPlatformScript::standardInputReaders() const
{
    QMutexLocker locker(&m_mutex);
    return living(m_standardInputReaders);
}

void TestPlatformScript::addKeyboardShortcutTrapper(TestKeyboardShortcutTrapper* trapper)
{
    QMutexLocker locker(&m_mutex);
    m_keyboardShortcutTrappers.removeIf([](const auto& known) { return known.isNull(); });
    m_keyboardShortcutTrappers.append(trapper);
}

QList<TestKeyboardShortcutTrapper*> TestPlatformScript::keyboardShortcutTrappers() const
{
    QMutexLocker locker(&m_mutex);
    return living(m_keyboardShortcutTrappers);
}

// Turns the weak pointers into raw ones, leaving out any object already destroyed. Both callers
// hold the mutex while it runs.
template <typename T>
QList<T*> TestPlatformScript::living(const QList<QPointer<T>>& objects)
{
    QList<T*> result;
    for (const auto& object : objects) {
        if (object) {
            result.append(object.data());
        }
    }
    return result;
}
