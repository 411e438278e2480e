/*
 * Tests a stream of bytes kept as chunks in a content-addressed store and named by the key of its
 * root chunk. Content goes in through write and truncate, getRootKey yields the key, and a second
 * stream made from a reader and that key shows what was really stored. Later tests let the store
 * fail, leave out a chunk or interrupt the thread, and check that a stream with incomplete content
 * gives out no key. The last one puts a QIODevice on top of such streams.
 */
#include "Wemba/Serialization/KeyStream.h"

#include "Support/LogCapture.h"
#include "Support/Thrown.h"
#include "Wemba/Serialization/KeyStreamIODevice.h"
#include "Wemba/Serialization/MerkleTreeReader.h"
#include "Wemba/Serialization/Support/MerkleTreeStore.h"

#include <gtest/gtest.h>

#include <QThread>

namespace KeyStreamTestLocal {

namespace {

using TestSupport::patternBytes;
using TestSupport::thrownMessage;

// The message of a stream in its failed state, which outlasts the cause of the failure and is left
// by truncating to 0.
const QString failedStream = QStringLiteral("KeyStream failed: its content is incomplete.");

class KeyStreamTest : public ::testing::Test {
protected:
    std::shared_ptr<EncryptedContentAddressed::WriterInterface> writer()
    {
        return std::shared_ptr<EncryptedContentAddressed::WriterInterface>(_store.store().writer());
    }
    std::shared_ptr<EncryptedContentAddressed::ReaderInterface> reader()
    {
        return std::shared_ptr<EncryptedContentAddressed::ReaderInterface>(_store.store().reader());
    }
    // Stores the content in a stream of its own and returns the root key. The small chunks make
    // moderate test sizes span several chunks. The check is an EXPECT because gtest's ASSERT
    // macros need a function returning void.
    QByteArray storedStream(const QByteArray& content)
    {
        KeyStream stream(writer(), StreamChunker::smallChunks());
        EXPECT_EQ(stream.write(content, 0), quint64(content.size()));
        return stream.getRootKey();
    }

    TestSupport::MerkleTreeStore _store;
};

TEST_F(KeyStreamTest, ANewStreamIsEmpty)
{
    KeyStream stream(writer(), StreamChunker::smallChunks());
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_TRUE(stream.getRootKey().isEmpty());
    EXPECT_TRUE(stream.readAll().isEmpty());
    EXPECT_TRUE(stream.isMadeForWriting());
    // Without a key a reader gives an empty stream; passing an empty key explicitly is an error,
    // as the next test shows.
    KeyStream empty(reader());
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_FALSE(empty.isMadeForWriting());
}

TEST_F(KeyStreamTest, WrittenContentReadsBackThroughItsKey)
{
    const QByteArray content = patternBytes(200000, 1);
    const QByteArray key = storedStream(content);
    EXPECT_EQ(key.size(), 64);
    KeyStream stored(reader(), key);
    EXPECT_EQ(stored.size(), quint64(content.size()));
    EXPECT_EQ(stored.readAll(), content);
    char part[10];
    EXPECT_EQ(stored.read(part, 1000, 10), 10u);
    EXPECT_EQ(QByteArray(part, 10), content.mid(1000, 10));
    EXPECT_EQ(thrownMessage([&] { KeyStream(reader(), QByteArray()); }),
              QStringLiteral("Can not create KeyStream with empty root key"));
}

TEST_F(KeyStreamTest, AnUnmodifiedStreamKeepsItsKeyWithoutPuts)
{
    const QByteArray key = storedStream(patternBytes(100000, 2));
    // Taken after the content is stored, so the comparison at the end counts just what the second
    // stream puts.
    const int puts = _store.backing().puts();
    KeyStream stream(writer(), key, StreamChunker::smallChunks());
    EXPECT_EQ(stream.getRootKey(), key);
    char byte;
    // A write of no bytes changes nothing, even at a position inside the content, and neither does
    // truncating to the present size. The stream therefore keeps the key it was opened with.
    EXPECT_EQ(stream.write(&byte, 5, 0), 0u);
    EXPECT_EQ(stream.getRootKey(), key);
    stream.truncate(stream.size());
    EXPECT_EQ(stream.getRootKey(), key);
    EXPECT_EQ(_store.backing().puts(), puts);
}

TEST_F(KeyStreamTest, WritesAppendOverwriteAndExtend)
{
    const QByteArray content = patternBytes(150000, 3);
    const QByteArray key = storedStream(content);
    KeyStream stream(writer(), key, StreamChunker::smallChunks());
    QByteArray expected = content;

    // Inside: the size stays.
    EXPECT_EQ(stream.write("inner", 70000), 5u);
    expected.replace(70000, 5, "inner");
    EXPECT_EQ(stream.size(), quint64(expected.size()));
    // Over the tail, reaching past the end.
    EXPECT_EQ(stream.write("tail!tail!", quint64(expected.size()) - 4), 10u);
    expected.replace(expected.size() - 4, 4, "tail!tail!");
    // Past the end: the gap reads as zeros.
    EXPECT_EQ(stream.write("far", quint64(expected.size()) + 1000), 3u);
    expected += QByteArray(1000, '\0') + "far";
    EXPECT_EQ(stream.size(), quint64(expected.size()));
    EXPECT_EQ(stream.readAll(), expected);

    const QByteArray newKey = stream.getRootKey();
    EXPECT_NE(newKey, key);
    // Asking again without a change in between must give the same key.
    EXPECT_EQ(stream.getRootKey(), newKey);
    EXPECT_EQ(KeyStream(reader(), newKey).readAll(), expected);
    // The old state is still stored under its key.
    EXPECT_EQ(KeyStream(reader(), key).readAll(), content);
}

TEST_F(KeyStreamTest, TruncateShortensExtendsAndEmpties)
{
    const QByteArray content = patternBytes(120000, 4);
    KeyStream stream(writer(), storedStream(content), StreamChunker::smallChunks());
    stream.truncate(50000);
    EXPECT_EQ(stream.readAll(), content.left(50000));
    // The 10000 bytes gained must be zeros, not the content that stood there before the cut.
    stream.truncate(60000);
    EXPECT_EQ(stream.readAll(), content.left(50000) + QByteArray(10000, '\0'));
    EXPECT_EQ(KeyStream(reader(), stream.getRootKey()).readAll(), content.left(50000) + QByteArray(10000, '\0'));
    stream.truncate(0);
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_TRUE(stream.getRootKey().isEmpty());
}

TEST_F(KeyStreamTest, ReadOnlyStreamsRefuseChanges)
{
    KeyStream stream(reader(), storedStream("abc"));
    EXPECT_EQ(thrownMessage([&] { stream.write("x", 0); }), QStringLiteral("KeyStream is not marked as writable."));
    EXPECT_EQ(thrownMessage([&] { stream.truncate(1); }), QStringLiteral("KeyStream is not marked as writable."));
}

TEST_F(KeyStreamTest, SizesBeyondTheLimitAreRefused)
{
    KeyStream stream(writer(), StreamChunker::smallChunks());
    const QString refused = QStringLiteral("KeyStream can not grow beyond 1000000000000000 bytes.");
    // A single byte at position 10^15 would end one past the limit, so the end of the write counts
    // and not its start.
    EXPECT_EQ(thrownMessage([&] { stream.write("x", 1000000000000000ULL); }), refused);
    EXPECT_EQ(thrownMessage([&] { stream.truncate(1000000000000001ULL); }), refused);
    EXPECT_EQ(stream.size(), 0u);
    // The refusals came before anything was changed: the stream is not marked as failed and still
    // takes a normal write.
    stream.write("fine", 0);
    EXPECT_EQ(stream.getRootKey().size(), 64);
}

TEST_F(KeyStreamTest, AFailedWriteLeavesNoRootKeyUntilEmptied)
{
    KeyStream stream(writer(), StreamChunker::smallChunks());
    stream.write(patternBytes(10000, 5), 0);
    _store.backing()._failPuts = true;
    // 100000 bytes are too many to be held back until getRootKey, so chunks are put during the
    // write and the failure surfaces here.
    EXPECT_EQ(thrownMessage([&] { stream.write(patternBytes(100000, 6), 10000); }),
              QStringLiteral("Could not write any data"));
    // The store works again from here on, so the errors that follow come from the stream's own
    // state.
    _store.backing()._failPuts = false;
    EXPECT_EQ(thrownMessage([&] { stream.getRootKey(); }), failedStream);
    EXPECT_EQ(thrownMessage([&] { stream.write("more", stream.size()); }), failedStream);
    EXPECT_EQ(thrownMessage([&] { stream.truncate(5); }), failedStream);
    stream.truncate(0);
    stream.write("again", 0);
    EXPECT_EQ(KeyStream(reader(), stream.getRootKey()).readAll(), QByteArray("again"));
}

TEST_F(KeyStreamTest, AFailedSwitchLeavesNoRootKey)
{
    // A stored stream whose last content chunk is missing.
    const QByteArray root = storedStream(patternBytes(200000, 7));
    const QByteArray metaOnly = _store.store().get(root);
    QList<MerkleTree::ChunkMetadata> references = MerkleTree::extractMetadata(metaOnly);
    // Points the last reference at a hash that was never stored. Its recorded size is unchanged,
    // so the stream can still be opened.
    references.last().hash = QByteArray(64, 'm');
    const QByteArray broken = _store.put(TestSupport::metaChunk(references));
    KeyStream stream(writer(), broken, StreamChunker::smallChunks());
    // The first change to a stored stream makes it read existing content, which is where the gap
    // is met, although the write itself is at position 0. The text of the error is left open;
    // thrownMessage returns the quoted marker if nothing was thrown.
    EXPECT_NE(thrownMessage([&] { stream.write("x", 0); }), QStringLiteral("<nothing thrown>"));
    EXPECT_EQ(thrownMessage([&] { stream.getRootKey(); }), failedStream);
}

TEST_F(KeyStreamTest, AnInterruptedSwitchLeavesNoRootKey)
{
    const QByteArray root = storedStream(patternBytes(200000, 8));
    KeyStream stream(writer(), root, StreamChunker::smallChunks());
    QString message;
    QThread* thread = QThread::create([&] {
        // Requested from inside the thread because QThread ignores the request while the thread is
        // not running. The write then finds the interruption already pending.
        QThread::currentThread()->requestInterruption();
        message = thrownMessage([&] { stream.write("x", 0); });
    });
    thread->start();
    thread->wait();
    delete thread;
    // Reading the message is free of a race because wait has returned. The main thread is not
    // interrupted, so the next error comes from the stream.
    EXPECT_EQ(message, QStringLiteral("Thread is interrupted"));
    EXPECT_EQ(thrownMessage([&] { stream.getRootKey(); }), failedStream);
    // Emptying it makes it usable again.
    stream.truncate(0);
    stream.write("new", 0);
    EXPECT_EQ(KeyStream(reader(), stream.getRootKey()).readAll(), QByteArray("new"));
}

TEST_F(KeyStreamTest, ReadAllRefusesMoreThanOneByteArray)
{
    MerkleTree::ChunkMetadata huge = _store.content("small");
    // 2147483648 is one more than a signed 32-bit size can hold. The chunk really has five bytes;
    // the stream's size comes from the metadata, so no large content is needed.
    huge.contentSize = quint64(1) << 31;
    KeyStream stream(reader(), _store.meta({huge}).hash);
    EXPECT_EQ(stream.size(), quint64(1) << 31);
    EXPECT_EQ(thrownMessage([&] { stream.readAll(); }), QStringLiteral("KeyStream is too large to read at once."));
}

TEST_F(KeyStreamTest, DevicesOverKeyStreams)
{
    KeyStream stream(writer(), StreamChunker::smallChunks());
    KeyStreamIODevice device(&stream);
    ASSERT_TRUE(device.openForStream());
    EXPECT_TRUE(device.isWritable());
    EXPECT_EQ(device.write("device bytes"), 12);
    // The device is still open and was not flushed: its bytes are already in the stream when the
    // key is taken.
    KeyStream stored(reader(), stream.getRootKey());
    KeyStreamIODevice reading(&stored);
    ASSERT_TRUE(reading.openForStream());
    EXPECT_FALSE(reading.isWritable());
    EXPECT_EQ(reading.readAll(), QByteArray("device bytes"));

    // A read that fails: a root whose chunk is missing.
    KeyStream missing(reader(), QByteArray(64, 'm'));
    KeyStreamIODevice failing(&missing);
    // Opening succeeds because the missing root is not noticed until the first read. The device
    // then turns the exception into a logged error and -1, the way a QIODevice reports failure.
    ASSERT_TRUE(failing.openForStream());
    TestSupport::LogCapture log;
    char buffer[4];
    EXPECT_EQ(failing.read(buffer, 4), -1);
    EXPECT_TRUE(log.contains(Severity::Error, QStringLiteral("Failed to read from KeyStream.")));
}

} // namespace

} // namespace KeyStreamTestLocal
