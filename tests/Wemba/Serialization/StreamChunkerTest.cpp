/*
 * Tests the value type that wraps a chunker and turns it into configuration text and back. The
 * text constructor accepts two preset names and otherwise parses JSON, checking the outer object
 * itself and leaving the inner "config" object to the chunker. Faults in the outer part raise
 * ConfigurationException, while faults in the inner part raise RuntimeException with the chunker's
 * own message. Calls that find a chunk end are passed on to the wrapped chunker, which copies
 * share.
 */
#include "Wemba/Serialization/StreamChunker.h"

#include "Wemba/Logging/ConfigurationException.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/RollingHashChunker.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QThread>

#include <typeinfo>

namespace StreamChunkerTestLocal {

using TestSupport::thrownMessage;

namespace {

// The message and the exception class of what the text constructor threw.
struct Refusal {
    QString message;
    // True only for ConfigurationException, that is, when the outer text was at fault.
    bool configuration = false;
};

// Builds a chunker from the text and reports how that failed. If the text is accepted, the
// placeholder message makes the caller's comparison fail, so a missing exception cannot go
// unnoticed.
Refusal refusalOf(const QByteArray& text)
{
    try {
        StreamChunker chunker(text);
    } catch (const ConfigurationException& e) {
        return {e.message(), true};
    } catch (const RuntimeException& e) {
        return {e.message(), false};
    }
    return {QStringLiteral("<nothing thrown>"), false};
}

TEST(StreamChunker, PresetsByName)
{
    const StreamChunker small("RollingHash:SmallChunks");
    EXPECT_EQ(small, StreamChunker(4096, 32768, 1));
    EXPECT_EQ(small, StreamChunker::smallChunks());
    EXPECT_EQ(small.humanReadableString(), "RollingHash (min 4096, max 32768)");
    // The argument is an offset into the stream. The presets have a single size range starting at
    // 0, so a far offset gives the same maximum.
    EXPECT_EQ(small.maximumChunkSize(123456789), 32768u);

    const StreamChunker large("RollingHash:LargeChunks");
    EXPECT_EQ(large, StreamChunker(262144, 2097152, 1));
    EXPECT_EQ(large, StreamChunker::largeChunks());
    EXPECT_EQ(large.humanReadableString(), "RollingHash (min 262144, max 2097152)");
    EXPECT_NE(small, large);
    // The sizes are equal and only the unit size differs, so it must take part in the comparison.
    // Both units divide the sizes: 4104 = 54 * 76 = 1026 * 4.
    EXPECT_NE(StreamChunker(4104, 32832, 76), StreamChunker(4104, 32832, 4));
}

TEST(StreamChunker, ConfigurationTextRoundTrips)
{
    // The text is compared in full, down to the final line break. Numbers are written as JSON
    // strings, keys stand in alphabetical order and the indent is four spaces.
    EXPECT_EQ(StreamChunker::smallChunks().configuration(),
              "{\n"
              "    \"algo\": \"RollingHash\",\n"
              "    \"config\": {\n"
              "        \"chunksizes\": [\n"
              "            {\n"
              "                \"maximumChunksize\": \"32768\",\n"
              "                \"minimumChunksize\": \"4096\",\n"
              "                \"offset\": \"0\"\n"
              "            }\n"
              "        ],\n"
              "        \"type\": \"RollingHashChunker\",\n"
              "        \"unitsize\": \"1\"\n"
              "    },\n"
              "    \"type\": \"ChunkerConfig\"\n"
              "}\n");

    // The last chunker has two size ranges, with the larger chunks starting at offset 1048576, so
    // the list must survive with its offsets.
    const std::vector<StreamChunker> chunkers = {
        StreamChunker::smallChunks(), StreamChunker::largeChunks(), StreamChunker(4104, 32832, 76),
        StreamChunker(std::make_shared<const RollingHashChunker>(
            RollingHashChunker::ChunkSizes{{0, {4096, 32768}}, {1048576, {262144, 2097152}}}, 1))};
    for (const StreamChunker& chunker : chunkers) {
        const StreamChunker back(chunker.configuration());
        EXPECT_EQ(back, chunker) << chunker.configuration().toStdString();
        // Writing the text again must give identical bytes, not just an equal chunker.
        EXPECT_EQ(back.configuration(), chunker.configuration());
    }
    // Any JSON text of the same object will do.
    const StreamChunker compact(QByteArray(
        R"({"type":"ChunkerConfig","algo":"RollingHash","config":{"type":"RollingHashChunker","unitsize":"76",)"
        R"("chunksizes":[{"offset":"0","minimumChunksize":"4104","maximumChunksize":"32832"}]}})"));
    // Key order and white space differ from the written form, and the result must still be equal.
    EXPECT_EQ(compact, StreamChunker(4104, 32832, 76));
}

TEST(StreamChunker, TextsThatAreNoConfigurationAreRefused)
{
    const QString parseError = QStringLiteral("StreamChunker: Invalid chunker configuration in settings: ");
    // Preset names must match exactly: a change of case, a trailing space or an unknown name sends
    // the text on to the JSON parser, which rejects it.
    for (const QByteArray& text : {QByteArray("rollinghash:smallchunks"), QByteArray("RollingHash:SmallChunks "),
                                  QByteArray(), QByteArray("{\"type\":"), QByteArray("RollingHash:MediumChunks")}) {
        const Refusal refusal = refusalOf(text);
        EXPECT_TRUE(refusal.configuration) << text.toStdString();
        EXPECT_TRUE(refusal.message.startsWith(parseError)) << refusal.message.toStdString();
        // The prefix alone is not enough, because the parser's own reason has to follow it.
        EXPECT_GT(refusal.message.size(), parseError.size()) << "the parser's error text follows";
    }

    // The checks run from the outside in: object, type, algorithm, version. An empty object
    // therefore fails on its type although it has no algorithm either. Type names are
    // case-sensitive, a number does not count as a type, and a version entry is refused.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {"[]", "StreamChunker: Json document is not an object"},
        {"{}", "StreamChunker: Json document is not a chunker configuration"},
        {R"({"type":"chunkerconfig","algo":"RollingHash"})", "StreamChunker: Json document is not a chunker configuration"},
        {R"({"type":7,"algo":"RollingHash"})", "StreamChunker: Json document is not a chunker configuration"},
        {R"({"type":"ChunkerConfig","algo":"Other"})", "StreamChunker: Unknown algorithm"},
        {R"({"type":"ChunkerConfig"})", "StreamChunker: Unknown algorithm"},
        {R"({"type":"ChunkerConfig","algo":"RollingHash","version":"1"})", "StreamChunker: Unsupported version"},
    };
    for (const auto& [text, message] : cases) {
        const Refusal refusal = refusalOf(text);
        EXPECT_EQ(refusal.message, message) << text.toStdString();
        EXPECT_TRUE(refusal.configuration) << text.toStdString();
    }
}

TEST(StreamChunker, BadChunkerObjectsFailWithTheChunkersOwnError)
{
    // A config that is missing or is a string fails just like an object without a type. A unit
    // size given as the number 1 is read as an empty string, hence the empty quotes in the
    // message. The maximum 4294967295 is 2^32 - 1, far above the limit of 67108864, which is 64
    // MiB.
    const std::vector<std::pair<QByteArray, QString>> cases = {
        {R"({"type":"ChunkerConfig","algo":"RollingHash","config":{"unitsize":"1"}})", "JSON object is of invalid type"},
        {R"({"type":"ChunkerConfig","algo":"RollingHash"})", "JSON object is of invalid type"},
        {R"({"type":"ChunkerConfig","algo":"RollingHash","config":"RollingHash:SmallChunks"})",
         "JSON object is of invalid type"},
        {R"({"type":"ChunkerConfig","algo":"RollingHash","config":{"type":"RollingHashChunker","unitsize":1,"chunksizes":[]}})",
         R"(JSON unitsize is invalid: "")"},
        // A join kit from another member may carry any maximum below 2^32.
        {R"({"type":"ChunkerConfig","algo":"RollingHash","config":{"type":"RollingHashChunker","unitsize":"1",)"
         R"("chunksizes":[{"offset":"0","minimumChunksize":"4096","maximumChunksize":"4294967295"}]}})",
         R"(JSON maximum is above the limit of 67108864: "4294967295")"},
    };
    for (const auto& [text, message] : cases) {
        const Refusal refusal = refusalOf(text);
        EXPECT_EQ(refusal.message, message) << text.toStdString();
        // The false flag shows that the error came through as a RuntimeException and was not
        // rewrapped by StreamChunker.
        EXPECT_FALSE(refusal.configuration) << text.toStdString();
    }
    // Readers of peer text catch both kinds through their common base.
    for (const QByteArray& text : {QByteArray("[]"), QByteArray(R"({"type":"ChunkerConfig","algo":"RollingHash"})")})
        EXPECT_THROW(StreamChunker{text}, Exception);
}

TEST(StreamChunker, NullChunkerAndBadSizesAreRefused)
{
    EXPECT_EQ(thrownMessage([] { StreamChunker(std::shared_ptr<const ChunkerInterface>()); }),
              "StreamChunker: Can not have nullptr chunker.");
    // The sizes are checked by the wrapped chunker, so the message carries its name and not
    // StreamChunker's.
    EXPECT_EQ(thrownMessage([] { StreamChunker(255, 32768, 1); }),
              "RollingHashChunker: minimum chunking size is too small");
}

TEST(StreamChunker, ForwardsToItsChunker)
{
    // The multiplication wraps modulo 2^32 and the cast keeps eight bits from the middle of the
    // product. The bytes vary but are the same in each run, which gives the rolling hash something
    // to work on.
    QByteArray data(40000, '\0');
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 2654435761u) >> 13);
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.constData());
    const RollingHashChunker rolling({{0, {4096, 32768}}}, 1);
    const StreamChunker stream = StreamChunker::smallChunks();
    // The lengths cover no data, less than the minimum of 4096, a value between the two sizes and
    // more than the maximum of 32768.
    for (uint64_t length : {0ull, 4000ull, 20000ull, 40000ull})
        EXPECT_EQ(stream.chunkEnd(0, bytes, length), rolling.chunkEndSingle(0, bytes, length));

    // Copies on other threads share the one chunker.
    StreamChunker copy = stream;
    uint64_t onThread = 0;
    // The lambda writes to a local by reference, so wait must return before onThread is read or
    // the function ends. The caller owns the object from QThread::create and deletes it once the
    // thread has finished.
    QThread* thread = QThread::create([&] { onThread = copy.chunkEnd(0, bytes, 40000); });
    thread->start();
    thread->wait();
    delete thread;
    EXPECT_EQ(onThread, stream.chunkEnd(0, bytes, 40000));
    EXPECT_EQ(copy.chunker(), stream.chunker());
}

} // namespace

} // namespace StreamChunkerTestLocal
