#include "Wemba/Util/DurableFile.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace DurableFileTestLocal {

namespace {

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(DurableFileAppend, MakesTheFileWithItsPermissionsThenAppendsToIt)
{
    QTemporaryDir temp;
    const QString path = QDir(temp.path()).filePath("log");
    const mode_t mask = ::umask(0);
    ::umask(mask);

    ASSERT_EQ(DurableFile::append(path, "one\n", 0640), QString());
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u & ~mask);
    ASSERT_EQ(DurableFile::append(path, "two\n", 0600), QString());
    ASSERT_EQ(DurableFile::append(path, QByteArray(), 0600), QString());
    EXPECT_EQ(contentsOf(path), QByteArray("one\ntwo\n"));
    // The permissions are those it was made with.
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0640u & ~mask);
}

TEST(DurableFileAppend, FailuresSayWhatAndWhere)
{
    QTemporaryDir temp;
    const QString missing = QDir(temp.path()).filePath("gone/log");
    const QString error = DurableFile::append(missing, "x");
    EXPECT_TRUE(error.startsWith("Could not open \"" + missing + "\": ")) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(missing));

    // A directory in the file's place.
    const QString directory = QDir(temp.path()).filePath("dir");
    ASSERT_TRUE(QDir().mkpath(directory));
    EXPECT_TRUE(DurableFile::append(directory, "x").startsWith("Could not open")) << directory.toStdString();

    // A device that is full at once.
    if (QFileInfo::exists("/dev/full")) {
        const QString full = DurableFile::append("/dev/full", "x");
        EXPECT_TRUE(full.startsWith("Could not write \"/dev/full\": ")) << full.toStdString();
    }
}

} // namespace

} // namespace DurableFileTestLocal
