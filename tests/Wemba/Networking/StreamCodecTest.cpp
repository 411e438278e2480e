// The two frame codecs of byte streams: frame layout and sizes, the limits,
// nonce bookkeeping on partial input, and failing frames.
#include "Support/Thrown.h"

#include "Wemba/Cryptography/AuthenticatedEncryption.h"
#include "Wemba/Cryptography/Sponge.h"
#include "Wemba/Cryptography/SymmetricKey.h"
#include "Wemba/Networking/Stream/AuthenticatedDecoder.h"
#include "Wemba/Networking/Stream/AuthenticatedEncoder.h"
#include "Wemba/Networking/Stream/Connection.h"
#include "Wemba/Networking/Stream/LegacyDecoder.h"
#include "Wemba/Networking/Stream/LegacyEncoder.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

namespace StreamCodecTestLocal {

using TestSupport::failureOf;
using TestSupport::thrownMessage;
using Cipher = AuthenticatedEncryption::Cipher;

namespace {

constexpr int maximum = 16777216;

struct Codec {
    const char* name;
    std::optional<Cipher> cipher;
};

const Codec codecs[] = {
    {"Legacy", std::nullopt},
    {"XChachaPoly", Cipher::XChachaPoly},
    {"AesGcm", Cipher::AesGcm},
};

QByteArray bigEndian32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray pattern(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char(i * 7 + (i >> 8));
    return bytes;
}

// One direction of a stream: the encoder of one end and the decoder of the
// other, made from equal sponges as after a handshake.
class StreamCodec : public ::testing::TestWithParam<Codec> {
protected:
    void SetUp() override
    {
        if (GetParam().cipher && !AuthenticatedEncryption::supportedCipher(*GetParam().cipher))
            GTEST_SKIP() << "cipher not available on this processor";
        const Sponge sponge(QByteArray(Sponge::seedBytes, '\x5a'), false);
        encoder = Stream::Connection::encoderFor(sponge, GetParam().cipher);
        decoder = Stream::Connection::decoderFor(sponge, Stream::Buffer(), GetParam().cipher);
    }

    bool legacy() const { return !GetParam().cipher; }
    QString tagFailure() const
    {
        return legacy() ? QStringLiteral("Failed tag check") : QStringLiteral("Couldn't decrypt data");
    }

    // The frame's packet, or the failure of its decryption as "failed: ...".
    static QString outcome(std::optional<QFuture<QByteArray>> frame)
    {
        if (!frame)
            return QStringLiteral("no frame");
        const QString failure = failureOf(*frame);
        if (!failure.isEmpty())
            return QStringLiteral("failed: ") + failure;
        return QString::fromLatin1(frame->result());
    }

    // Packets of the sizes, each marked with its own letter from `mark` on,
    // and the stream of their frames.
    QByteArray framed(const QList<int>& sizes, char mark, QList<QByteArray>& packets)
    {
        QByteArray stream;
        for (int i = 0; i < sizes.size(); ++i) {
            QByteArray packet = pattern(sizes[i]);
            for (int j = 0; j < qMin(sizes[i], 8); ++j)
                packet[j] = char(mark + i);
            packets.append(packet);
            stream += encoder->encode(packet);
        }
        return stream;
    }

    static void expectPackets(const std::vector<QFuture<QByteArray>>& futures, const QList<QByteArray>& packets)
    {
        ASSERT_EQ(int(futures.size()), packets.size());
        for (int i = 0; i < packets.size(); ++i) {
            EXPECT_EQ(failureOf(futures[size_t(i)]), QString()) << "packet " << i;
            EXPECT_TRUE(futures[size_t(i)].result() == packets[i])
                << "packet " << i << " of " << packets[i].size() << " bytes";
        }
    }

    std::unique_ptr<Stream::Encoder> encoder;
    std::unique_ptr<Stream::Decoder> decoder;
};

TEST_P(StreamCodec, EmptyAndThreeBytePacketsFrameTo20And23BytesAndDecodeBack)
{
    const QByteArray empty = encoder->encode(QByteArray());
    const QByteArray three = encoder->encode("abc");
    EXPECT_EQ(empty.size(), 20);
    EXPECT_EQ(three.size(), 23);
    if (legacy()) {
        EXPECT_NE(three.left(4), bigEndian32(3)) << "the legacy length is encrypted";
    } else {
        EXPECT_EQ(three.left(4), bigEndian32(3)) << "the authenticated length is in clear";
    }

    decoder->feed(empty + three);
    std::optional<QFuture<QByteArray>> first = decoder->decode();
    ASSERT_TRUE(first);
    EXPECT_EQ(failureOf(*first), QString());
    EXPECT_TRUE(first->result().isEmpty());
    EXPECT_EQ(outcome(decoder->decode()), "abc");
    EXPECT_FALSE(decoder->decode());
}

TEST_P(StreamCodec, LargestPacketIsFramedAndAwaitedWhole)
{
    const QByteArray packet = pattern(maximum);
    const QByteArray frame = encoder->encode(packet);
    ASSERT_EQ(frame.size(), maximum + 20);

    decoder->feed(frame.left(frame.size() - 1));
    EXPECT_FALSE(decoder->decode()) << "16,777,236 bytes are needed";
    decoder->feed(frame.right(1));
    std::optional<QFuture<QByteArray>> decoded = decoder->decode();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(failureOf(*decoded), QString());
    EXPECT_TRUE(decoded->result() == packet);
}

TEST_P(StreamCodec, TooBigPacketIsRefusedWithoutUsingANonce)
{
    EXPECT_EQ(thrownMessage([&] { encoder->encode(QByteArray(maximum + 1, 'x')); }), "Packet too big");
    // The decoder expects the first nonce: the next packet must have it.
    decoder->feed(encoder->encode("next"));
    EXPECT_EQ(outcome(decoder->decode()), "next");
}

TEST_P(StreamCodec, FrameFedByteByByteYieldsOnlyAtItsLastByte)
{
    auto legacyDecoder = dynamic_cast<Stream::LegacyDecoder*>(decoder.get());
    const quint64 counter = legacyDecoder ? legacyDecoder->counter() : 0;
    const QByteArray first = encoder->encode("first packet");
    const QByteArray second = encoder->encode("second");
    for (int i = 0; i < first.size() - 1; ++i) {
        decoder->feed(first.mid(i, 1));
        ASSERT_FALSE(decoder->decode()) << "after byte " << i;
        if (legacyDecoder) {
            ASSERT_EQ(legacyDecoder->counter(), counter) << "after byte " << i;
        }
    }
    decoder->feed(first.right(1));
    EXPECT_EQ(outcome(decoder->decode()), "first packet");
    if (legacyDecoder) {
        EXPECT_EQ(legacyDecoder->counter(), counter + 1);
    }
    decoder->feed(second);
    EXPECT_EQ(outcome(decoder->decode()), "second");
}

TEST_P(StreamCodec, SeveralFramesFedAtOnceComeOutOneFuturePerCall)
{
    QByteArray frames;
    for (const char* packet : {"one", "two", "three"})
        frames += encoder->encode(packet);
    decoder->feed(frames);
    std::vector<std::optional<QFuture<QByteArray>>> futures;
    for (int i = 0; i < 3; ++i)
        futures.push_back(decoder->decode());
    EXPECT_FALSE(decoder->decode());
    EXPECT_EQ(outcome(futures[0]), "one");
    EXPECT_EQ(outcome(futures[1]), "two");
    EXPECT_EQ(outcome(futures[2]), "three");
}

TEST_P(StreamCodec, ThreeBytesNeverMakeAFrame)
{
    for (const QByteArray& bytes : {QByteArray(3, '\0'), QByteArray(3, '\xff'), QByteArray("\x01\x00\x00", 3)}) {
        const Sponge sponge(QByteArray(Sponge::seedBytes, '\x11'), false);
        auto fresh = Stream::Connection::decoderFor(sponge, Stream::Buffer(bytes), GetParam().cipher);
        EXPECT_FALSE(fresh->decode()) << bytes.toHex().constData();
    }
}

TEST_P(StreamCodec, AlteredTagFailsThatFrameAndTheNextUsesTheNextNonce)
{
    QByteArray broken = encoder->encode("broken");
    broken[broken.size() - 1] = char(broken[broken.size() - 1] ^ 0x01);
    decoder->feed(broken + encoder->encode("intact"));
    EXPECT_EQ(outcome(decoder->decode()), "failed: " + tagFailure());
    EXPECT_EQ(outcome(decoder->decode()), "intact");
}

TEST_P(StreamCodec, AlteredPayloadFailsTheFrame)
{
    QByteArray broken = encoder->encode("payload");
    broken[5] = char(broken[5] ^ 0x80);
    decoder->feed(broken);
    EXPECT_EQ(outcome(decoder->decode()), "failed: " + tagFailure());
}

// A 64 KiB block with the headers that wrap it on its way (an RPC frame, a
// routed connection's frame and the router's records) is opened inline: its
// future has finished when decode returns. Past the inline size it has not
// necessarily, and comes back whole all the same.
TEST_P(StreamCodec, BlockOf64KiBWithItsHeadersIsOpenedInline)
{
    for (const int size : {64 * 1024, 64 * 1024 + 17 + 10, 64 * 1024 + 512, Stream::Decoder::inlineLimit}) {
        const QByteArray packet = pattern(size);
        decoder->feed(encoder->encode(packet));
        std::optional<QFuture<QByteArray>> frame = decoder->decode();
        ASSERT_TRUE(frame) << size;
        EXPECT_TRUE(frame->isFinished()) << size;
        EXPECT_EQ(failureOf(*frame), QString()) << size;
        EXPECT_TRUE(frame->result() == packet) << size;
    }
    const QByteArray larger = pattern(Stream::Decoder::inlineLimit + 1);
    decoder->feed(encoder->encode(larger));
    std::optional<QFuture<QByteArray>> frame = decoder->decode();
    ASSERT_TRUE(frame);
    EXPECT_EQ(failureOf(*frame), QString());
    EXPECT_TRUE(frame->result() == larger);
}

// Packets on both sides of the size up to which frames are opened inline,
// fed in pieces that cut frames anywhere: each comes back whole and in its
// place, whichever way it was opened.
TEST_P(StreamCodec, PacketsOfEverySizeComeBackInOrderWhateverTheReadSizes)
{
    const int limit = Stream::Decoder::inlineLimit;
    const QList<int> sizes{0, 1, 4095, limit, limit + 1, 300000, 5, limit - 1, 1 << 20, 17};
    QList<QByteArray> packets;
    const QByteArray stream = framed(sizes, 'a', packets);
    const int pieces[] = {1, 7, 1000, 65536, 100001, 3, 4096 * 3 + 5};
    std::vector<QFuture<QByteArray>> futures;
    for (int offset = 0, piece = 0; offset < stream.size(); ++piece) {
        const int take = qMin(pieces[piece % int(std::size(pieces))], stream.size() - offset);
        decoder->feed(stream.mid(offset, take));
        offset += take;
        while (std::optional<QFuture<QByteArray>> frame = decoder->decode())
            futures.push_back(*frame);
    }
    expectPackets(futures, packets);
}

// A socket reading straight into the decoder's buffer: rooms of many sizes,
// filled in full, in part or not at all, between chunks fed as arrays whose
// bytes the decoder must not change.
TEST_P(StreamCodec, BytesReadInPlaceAndFedMixInOneStream)
{
    const int limit = Stream::Decoder::inlineLimit;
    QList<QByteArray> packets;
    const QByteArray stream = framed({3, limit + 1, 0, 1 << 20, 100, limit, 300000, 7}, 'k', packets);
    // Room asked for, and bytes written into it; a negative count feeds.
    const struct {
        int room;
        int written;
    } reads[] = {{1, 1}, {50, 20}, {-1000, 0}, {70000, 70000}, {8, 0}, {200000, 150001}, {-5, 0}, {1 << 20, 4096}};
    std::vector<QFuture<QByteArray>> futures;
    QList<QByteArray> fedCopies;
    QList<QByteArray> fed;
    for (int offset = 0, step = 0; offset < stream.size(); ++step) {
        const auto& read = reads[step % int(std::size(reads))];
        if (read.room < 0) {
            const QByteArray chunk = stream.mid(offset, -read.room);
            fed.append(chunk);
            fedCopies.append(QByteArray(chunk.constData(), chunk.size()));
            decoder->feed(chunk);
            offset += chunk.size();
        } else {
            char* room = decoder->space(read.room);
            ASSERT_NE(room, nullptr);
            const int take = qMin(read.written, stream.size() - offset);
            std::memcpy(room, stream.constData() + offset, size_t(take));
            // Bytes past the count are not part of the stream.
            if (take < read.room)
                room[take] = '\x55';
            decoder->received(take);
            offset += take;
        }
        while (std::optional<QFuture<QByteArray>> frame = decoder->decode())
            futures.push_back(*frame);
    }
    expectPackets(futures, packets);
    EXPECT_EQ(fed, fedCopies) << "fed arrays are left as they were";
}

// A stream of frames on both sides of the inline size, cut into two reads
// at every frame boundary and the bytes around it (length field, tag), at
// every byte of its start and at steps through the large frames: every cut
// gives the same packets in the same order.
TEST_P(StreamCodec, TwoReadsCutAnywhereGiveTheSamePackets)
{
    const int limit = Stream::Decoder::inlineLimit;
    const QList<int> sizes{3, limit, 0, limit + 1, 40};
    QList<QByteArray> packets;
    QList<int> boundaries{0};
    QByteArray stream;
    for (int i = 0; i < sizes.size(); ++i) {
        QByteArray packet = pattern(sizes[i]);
        if (!packet.isEmpty())
            packet[0] = char('A' + i);
        packets.append(packet);
        stream += encoder->encode(packet);
        boundaries.append(stream.size());
    }
    QList<int> cuts;
    for (int cut = 1; cut < 64; ++cut)
        cuts.append(cut);
    for (const int boundary : boundaries)
        for (int cut = boundary - 24; cut <= boundary + 24; ++cut)
            cuts.append(cut);
    for (int cut = 0; cut < stream.size(); cut += 4099)
        cuts.append(cut);
    for (const int cut : cuts) {
        if (cut <= 0 || cut >= stream.size())
            continue;
        const Sponge sponge(QByteArray(Sponge::seedBytes, '\x5a'), false);
        auto fresh = Stream::Connection::decoderFor(sponge, Stream::Buffer(), GetParam().cipher);
        std::vector<QFuture<QByteArray>> futures;
        for (const QByteArray& read : {stream.left(cut), stream.mid(cut)}) {
            fresh->feed(read);
            while (std::optional<QFuture<QByteArray>> frame = fresh->decode())
                futures.push_back(*frame);
        }
        ASSERT_EQ(int(futures.size()), packets.size()) << "cut at " << cut;
        for (int i = 0; i < packets.size(); ++i) {
            ASSERT_EQ(failureOf(futures[size_t(i)]), QString()) << "cut at " << cut << ", packet " << i;
            ASSERT_TRUE(futures[size_t(i)].result() == packets[i]) << "cut at " << cut << ", packet " << i;
        }
    }
}

// The bytes a caller feeds stay its own: a decoder that shares them keeps
// them unchanged while it takes frames off their front.
TEST_P(StreamCodec, FedBytesAreNotChangedByDecoding)
{
    const QByteArray small = encoder->encode("small");
    const QByteArray large = encoder->encode(pattern(Stream::Decoder::inlineLimit + 100));
    const QByteArray chunk = small + large.left(50);
    const QByteArray copy(chunk.constData(), chunk.size());
    decoder->feed(chunk);
    EXPECT_EQ(outcome(decoder->decode()), "small");
    EXPECT_FALSE(decoder->decode());
    decoder->feed(large.mid(50));
    std::optional<QFuture<QByteArray>> frame = decoder->decode();
    ASSERT_TRUE(frame);
    EXPECT_EQ(failureOf(*frame), QString());
    EXPECT_TRUE(chunk == copy);
}

// A frame too large to open inline fails on its own as well, wiped, and the
// frame behind it still opens with the next nonce.
TEST_P(StreamCodec, AlteredLargeFrameFailsAndTheNextOpens)
{
    QByteArray broken = encoder->encode(pattern(Stream::Decoder::inlineLimit + 1));
    broken[broken.size() - 3] = char(broken[broken.size() - 3] ^ 0x10);
    decoder->feed(broken + encoder->encode("after"));
    EXPECT_EQ(outcome(decoder->decode()), "failed: " + tagFailure());
    EXPECT_EQ(outcome(decoder->decode()), "after");
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamCodec, ::testing::ValuesIn(codecs),
                         [](const ::testing::TestParamInfo<Codec>& info) { return std::string(info.param.name); });

// Length fields above the maximum, compared as unsigned, are refused again
// and again; nothing is consumed.
TEST(StreamCodecLimits, LengthFieldAboveTheMaximumIsRefusedAndKept)
{
    const SymmetricKey key(QByteArray(32, 'k'));
    const AuthenticatedEncryption encryption(QByteArray(32, 'k'), Cipher::XChachaPoly);
    for (const quint32 length : {quint32(maximum + 1), quint32(0x80000000u), quint32(0xffffffffu)}) {
        const QString expected = QStringLiteral("Length %1 is too long").arg(length);

        QByteArray nonce(8, '\0');
        qToBigEndian(quint64(41), nonce.data());
        const QByteArray encryptedLength = key.encrypt(nonce, bigEndian32(length), 0);
        Stream::LegacyDecoder legacy(Stream::Buffer(encryptedLength + QByteArray(100, 'x')), key, 41);
        EXPECT_EQ(thrownMessage([&] { legacy.decode(); }), expected);
        EXPECT_EQ(thrownMessage([&] { legacy.decode(); }), expected);
        EXPECT_EQ(legacy.counter(), 41u);

        Stream::AuthenticatedDecoder authenticated(Stream::Buffer(bigEndian32(length) + QByteArray(100, 'x')),
                                                   encryption, QByteArray(24, '\0'));
        EXPECT_EQ(thrownMessage([&] { authenticated.decode(); }), expected);
        EXPECT_EQ(thrownMessage([&] { authenticated.decode(); }), expected);
        EXPECT_EQ(authenticated.nonce(), QByteArray(24, '\0'));
    }
}

TEST(StreamCodecLimits, MaximumLengthFieldWaitsFor16777236Bytes)
{
    const SymmetricKey key(QByteArray(32, 'k'));
    QByteArray nonce(8, '\0');
    Stream::LegacyDecoder legacy(Stream::Buffer(key.encrypt(nonce, bigEndian32(maximum), 0)), key, 0);
    const AuthenticatedEncryption encryption(QByteArray(32, 'k'), Cipher::XChachaPoly);
    Stream::AuthenticatedDecoder authenticated(Stream::Buffer(bigEndian32(maximum)), encryption,
                                               QByteArray(24, '\0'));
    for (Stream::Decoder* decoder : {static_cast<Stream::Decoder*>(&legacy), static_cast<Stream::Decoder*>(&authenticated)}) {
        decoder->feed(QByteArray(maximum + 20 - 4 - 1, '\0'));
        EXPECT_FALSE(decoder->decode());
        decoder->feed(QByteArray(1, '\0'));
        std::optional<QFuture<QByteArray>> frame = decoder->decode();
        ASSERT_TRUE(frame);
        EXPECT_FALSE(failureOf(*frame).isEmpty()) << "a frame of zeros does not authenticate";
    }
    EXPECT_EQ(legacy.counter(), 1u);
}

// The whole nonce is one little-endian number.
TEST(StreamCodecNonces, AuthenticatedNonceCarriesTowardTheLastByte)
{
    const AuthenticatedEncryption encryption(QByteArray(32, 'n'), Cipher::XChachaPoly);
    QByteArray start(24, '\0');
    start[0] = '\xff';
    QByteArray next(24, '\0');
    next[1] = '\x01';

    Stream::AuthenticatedEncoder encoder(encryption, start);
    const QByteArray frame = encoder.encode("packet");
    EXPECT_EQ(encoder.nonce(), next);
    EXPECT_EQ(encryption.decrypt(start, frame.mid(4), QByteArray()), "packet") << "the frame used the old nonce";

    Stream::AuthenticatedDecoder decoder(Stream::Buffer(frame), encryption, start);
    std::optional<QFuture<QByteArray>> decoded = decoder.decode();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->result(), "packet");
    EXPECT_EQ(decoder.nonce(), next);

    QByteArray allOnes(24, '\xff');
    Stream::AuthenticatedEncoder::increment(allOnes);
    EXPECT_EQ(allOnes, QByteArray(24, '\0'));
}

TEST(StreamCodecNonces, LegacyCounterWrapsAndIsTheBigEndianNonce)
{
    const SymmetricKey key(QByteArray(32, 'c'));
    Stream::LegacyEncoder encoder(key, ~quint64(0));
    const QByteArray first = encoder.encode("last");
    EXPECT_EQ(encoder.counter(), 0u);
    const QByteArray opened = key.decrypt(QByteArray(8, '\xff'), first, 16);
    EXPECT_EQ(opened, bigEndian32(4) + "last");

    Stream::LegacyDecoder decoder(Stream::Buffer(first + encoder.encode("wrapped")), key, ~quint64(0));
    ASSERT_EQ(decoder.decode()->result(), "last");
    ASSERT_EQ(decoder.decode()->result(), "wrapped");
    EXPECT_EQ(decoder.counter(), 1u);
}

// The factories squeeze the key, then the first nonce or counter; nothing
// is absorbed.
TEST(StreamCodecKeys, FactoriesSqueezeTheKeyThenTheFirstNonce)
{
    const Sponge sponge(QByteArray(Sponge::seedBytes, '\x01'), false);
    for (const Cipher cipher : {Cipher::Keccak, Cipher::XChachaPoly}) {
        Sponge schedule(sponge);
        const QByteArray key = schedule.squeeze(32);
        const QByteArray nonce = schedule.squeeze(cipher == Cipher::Keccak ? 16 : 24);
        Stream::AuthenticatedEncoder expected(AuthenticatedEncryption(key, cipher), nonce);
        EXPECT_EQ(Stream::Connection::encoderFor(sponge, cipher)->encode("hello"), expected.encode("hello"))
            << int(cipher);
    }
    Sponge schedule(sponge);
    const QByteArray key = schedule.squeeze(32);
    const quint64 counter = schedule.squeezeInt<unsigned long long>();
    Stream::LegacyEncoder expected{SymmetricKey(key), counter};
    const QByteArray frame = expected.encode("hello");
    EXPECT_EQ(Stream::Connection::encoderFor(sponge, std::nullopt)->encode("hello"), frame);
    EXPECT_EQ(Stream::Connection::decoderFor(sponge, Stream::Buffer(frame), std::nullopt)->decode()->result(),
              "hello");
}

// The receive buffer: taking from the front, what is left after a partial
// take, and the caller's bytes, which are shared and must never change.
TEST(StreamBuffer, TakesFromTheFrontAndKeepsTheRestAcrossFeeds)
{
    Stream::Buffer buffer(QByteArray("abc"));
    EXPECT_TRUE(buffer.peek(4).isNull());
    EXPECT_TRUE(buffer.read(4).isNull());
    EXPECT_FALSE(buffer.skip(4));
    EXPECT_FALSE(buffer.skip(-1));
    EXPECT_EQ(buffer.size(), 3);
    EXPECT_EQ(buffer.peek(2), "ab");
    EXPECT_EQ(buffer.read(1), "a");

    const QByteArray fed("defgh");
    buffer.feed(fed);
    EXPECT_EQ(buffer.size(), 7);
    EXPECT_EQ(QByteArray(buffer.data(), buffer.size()), "bcdefgh");
    EXPECT_TRUE(buffer.skip(3));
    buffer.feed(QByteArray());
    EXPECT_EQ(buffer.read(4), "efgh");
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_EQ(fed, "defgh");

    buffer.feed(fed);
    EXPECT_TRUE(buffer.skip(2));
    buffer.feed("ij");
    EXPECT_EQ(QByteArray(buffer.data(), buffer.size()), "fghij");
    EXPECT_EQ(fed, "defgh") << "the shared bytes were moved in place";
}

// A transport may hand over a view of its own receive buffer and reuse that
// buffer once the call returns: the stream buffer keeps its own copy.
TEST(StreamBuffer, RawDataIsCopiedNotShared)
{
    char transportBuffer[] = "frame bytes";
    Stream::Buffer buffer;
    buffer.feed(QByteArray::fromRawData(transportBuffer, 11));
    std::fill(std::begin(transportBuffer), std::end(transportBuffer), 'x');
    EXPECT_EQ(buffer.read(11), "frame bytes");

    char second[] = "abcdef";
    buffer.feed(QByteArray::fromRawData(second, 6));
    EXPECT_TRUE(buffer.skip(2));
    std::fill(std::begin(second), std::end(second), 'y');
    buffer.feed("gh");
    EXPECT_EQ(buffer.read(6), "cdefgh");
}

// Room handed out for reading in place follows the held bytes; only the
// count committed joins them, and an array the buffer shares is never
// written through.
TEST(StreamBuffer, RoomForReadingInPlaceAddsOnlyWhatIsCommitted)
{
    Stream::Buffer buffer;
    const QByteArray fed("abcdef");
    buffer.feed(fed);
    EXPECT_TRUE(buffer.skip(2));
    char* room = buffer.space(5);
    std::memcpy(room, "ghijk", 5);
    buffer.commit(3);
    EXPECT_EQ(QByteArray(buffer.data(), buffer.size()), "cdefghi");
    EXPECT_EQ(fed, "abcdef");

    std::memcpy(buffer.space(4), "zzzz", 4);
    buffer.commit(0);
    EXPECT_EQ(QByteArray(buffer.data(), buffer.size()), "cdefghi");
    EXPECT_EQ(buffer.read(7), "cdefghi");
    EXPECT_EQ(buffer.size(), 0);

    // Large reads in place, taken whole, leave storage that serves the next.
    const QByteArray large = pattern(Stream::Buffer::retainedCapacity + 1000);
    std::memcpy(buffer.space(100), large.constData(), 100);
    buffer.commit(100);
    std::memcpy(buffer.space(large.size()), large.constData() + 100, size_t(large.size() - 100));
    buffer.commit(large.size() - 100);
    EXPECT_TRUE(buffer.read(large.size()) == large);
    std::memcpy(buffer.space(3), "xyz", 3);
    buffer.commit(3);
    buffer.feed("uvw");
    EXPECT_EQ(buffer.read(6), "xyzuvw");
}

TEST(StreamBuffer, StorageKeptAfterLargeDataServesLaterBytes)
{
    Stream::Buffer buffer;
    const QByteArray large = pattern(Stream::Buffer::retainedCapacity + 1000);
    buffer.feed(large.left(100));
    buffer.feed(large.mid(100));
    EXPECT_TRUE(buffer.skip(large.size()));
    EXPECT_EQ(buffer.size(), 0);
    for (const QByteArray& piece : {QByteArray("xyz"), QByteArray("uvw")}) {
        const QByteArray fed(piece);
        buffer.feed(fed);
        EXPECT_EQ(buffer.read(3), piece);
        EXPECT_EQ(fed, piece);
    }
    buffer.feed("12345");
    EXPECT_TRUE(buffer.skip(1));
    buffer.feed("6");
    EXPECT_EQ(buffer.read(5), "23456");
}

} // namespace

} // namespace StreamCodecTestLocal
