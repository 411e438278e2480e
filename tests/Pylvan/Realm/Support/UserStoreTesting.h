#pragma once

// Helpers of the user registry tests: a registry in a temporary directory,
// and the sqlite3 command-line shell to look into its file (or to prepare
// one) from outside the store.
#include "Pylvan/Realm/RegistrationClient.h"
#include "Pylvan/Realm/UserStore.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace UserStoreTesting {

// The sqlite3 shell's path; empty when it is not installed.
inline QString sqliteShell()
{
    return QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
}

// What the sqlite3 shell prints for the statements (given on its standard
// input) on the file, columns separated by "|"; a failure of the shell fails
// the test.
inline QString sqlite(const QString& path, const QString& statements)
{
    QProcess shell;
    shell.start(sqliteShell(), {QStringLiteral("-batch"), path});
    shell.write(statements.toUtf8() + '\n');
    shell.closeWriteChannel();
    const bool finished = shell.waitForFinished(60000);
    EXPECT_TRUE(finished && shell.exitCode() == 0)
        << statements.left(200).toStdString() << ": " << shell.readAllStandardError().toStdString();
    return QString::fromUtf8(shell.readAllStandardOutput()).trimmed();
}

inline QString digest(const QString& code)
{
    return Realm::RegistrationClient::hashSecret(code);
}

// A registry in a temporary directory. Tests that look into the file with
// the shell skip when it is missing.
class UserStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("users.sqlite"));
    }

    void requireShell()
    {
        if (sqliteShell().isEmpty())
            GTEST_SKIP() << "the sqlite3 shell is not installed (scripts/install-deps installs it)";
    }

    Realm::UserStore& open()
    {
        if (!store)
            store.emplace(Realm::UserStore::create(path));
        return *store;
    }

    // One column of the user's row as the shell prints it.
    QString column(qint32 id, const QString& name)
    {
        return sqlite(path, QStringLiteral("SELECT %1 FROM realm_users WHERE id = %2;").arg(name).arg(id));
    }

    QTemporaryDir dir;
    QString path;
    std::optional<Realm::UserStore> store;
};

} // namespace UserStoreTesting
