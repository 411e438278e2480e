// Payloads carried as BMP images: the image sizes, the header bytes, the
// round trip, and the refusals of deobfuscate in their order.
#include "Support/LogCapture.h"

#include "Wemba/Cryptography/EntropyPool.h"
#include "Wemba/Networking/Steganography.h"
#include "Wemba/Networking/bmp_header.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

namespace SteganographyTestLocal {

using TestSupport::LogCapture;

namespace {

// Reads without a bounds check, so the image must hold at least offset + 4 bytes. The furthest
// field read here ends at byte 58, within the smallest image of 66.
quint32 field(const QByteArray& image, int offset)
{
    return qFromLittleEndian<quint32>(image.constData() + offset);
}

TEST(Steganography, imageSizesAndDimensions)
{
    struct Case {
        int payload;
        int image;
        quint32 width;
        quint32 height;
    };
    // An image is a 54-byte header, a 4-byte payload length, the payload and zero fill up to whole
    // rows of 3-byte pixels. Payload 8 fills the 12 bytes of a 4 x 1 image exactly, so 9 needs a
    // second row and 78 bytes. Likewise 16772540 fills 2368 x 2361 pixels exactly, and one byte
    // more adds 7104 bytes, a row of 2368 pixels.
    const Case cases[] = {
        {0, 66, 4, 1},          {1, 66, 4, 1},        {8, 66, 4, 1},
        {9, 78, 4, 2},          {1000, 1074, 20, 17}, {65536, 65766, 148, 148},
        {16772540, 16772598, 2368, 2361},             {16772541, 16779702, 0, 0},
    };
    for (const Case& c : cases) {
        const QByteArray payload = EntropyPool::randomBytes(unsigned(c.payload));
        const QByteArray image = Steganography::obfuscate(payload);
        ASSERT_EQ(image.size(), c.image) << c.payload;
        EXPECT_EQ(field(image, 2), quint32(c.image)) << "file size field, payload " << c.payload;
        // A width of 0 marks a case whose dimensions are not checked.
        if (c.width != 0) {
            EXPECT_EQ(field(image, 18), c.width) << c.payload;
            EXPECT_EQ(field(image, 22), c.height) << c.payload;
        }
        EXPECT_EQ(field(image, 34), quint32(c.image - 54)) << "image size field, payload " << c.payload;
        EXPECT_EQ(field(image, 54), quint32(c.payload)) << c.payload;
        EXPECT_EQ(image.mid(58, c.payload), payload) << c.payload;
        EXPECT_EQ(image.mid(58 + c.payload), QByteArray(c.image - 58 - c.payload, '\0')) << c.payload;
        const QByteArray back = Steganography::deobfuscate(image);
        // Null means refused, but Qt compares a null array equal to an empty one, so the
        // comparison below could not tell a refusal from an empty payload.
        EXPECT_FALSE(back.isNull()) << c.payload;
        EXPECT_EQ(back, payload) << c.payload;
    }
}

TEST(Steganography, headerBytesOfAnEmptyPayload)
{
    // Even without a payload the length field needs 4 bytes of pixels, which rounds up to one row
    // of 12 and a total of 66 bytes.
    EXPECT_EQ(Steganography::obfuscate({}).toHex(),
              QByteArray("424d42000000000000003600000028000000"
                         "04000000010000000100180000000000"
                         "0c000000000000000000000000000000"
                         "0000000000000000"
                         "0000000000000000"));
}

// Pins the order of the checks: minimum length, signature, size computed from the payload length,
// then the rest of the header. Several inputs break more than one rule, such as 57 letters B,
// which also lack the signature, and the message logged shows which check came first.
TEST(Steganography, refusalsInOrder)
{
    const QByteArray image = Steganography::obfuscate("a payload of some length");
    QByteArray badSignature = image;
    badSignature[1] = 'N';
    QByteArray resolution = image;
    // Leaves the signature, the length and the total size intact, so only the final header check
    // can refuse this image.
    resolution[38] = '\x01';
    QByteArray huge = Steganography::obfuscate({});
    // In 32 bits, adding the 58 bytes before the payload would wrap to 52, and the 66-byte image
    // would seem long enough.
    qToLittleEndian<quint32>(4294967290u, huge.data() + 54);
    QByteArray wrapped = Steganography::obfuscate({});
    // Adding the length field's own 4 bytes would wrap to 3 in 32 bits, an amount that a single
    // row could hold.
    qToLittleEndian<quint32>(0xffffffffu, wrapped.data() + 54);

    // The placeholders are literal text: a log event keeps its template apart from the values,
    // which are checked by name.
    const QString shortTemplate =
        QStringLiteral("Not enough data for headers. Expected at least {headerSize} bytes, got {message.size()} bytes.");
    const QString truncatedTemplate =
        QStringLiteral("Message truncated. Expected {correctSize} bytes, got {message.size()} bytes.");
    const QString signatureTemplate = QStringLiteral("Not a valid BMP header.");
    const QString headerTemplate = QStringLiteral("Header was not produced by Steganography::obfuscate");
    // The template and the numbers it names.
    struct Case {
        const char* name;
        QByteArray message;
        QString logged;
        // Left empty when the template names no number; value1 is then ignored.
        QString name1;
        qint64 value1;
    };
    const qint64 size = image.size();
    const Case cases[] = {
        {"57 bytes", QByteArray(57, 'B'), shortTemplate, "headerSize", 58},
        {"empty", QByteArray(), shortTemplate, "message.size()", 0},
        {"58 bytes without M", QByteArray("BN") + QByteArray(56, '\0'), signatureTemplate, {}, 0},
        {"second byte changed", badSignature, signatureTemplate, {}, 0},
        {"one byte appended", image + 'x', truncatedTemplate, "correctSize", size},
        {"one byte cut", image.left(image.size() - 1), truncatedTemplate, "message.size()", size - 1},
        {"length beyond 32 bits of file size", huge, truncatedTemplate, "message.size()", 66},
        {"length whose pixel count wraps", wrapped, truncatedTemplate, "message.size()", 66},
        {"resolution changed", resolution, headerTemplate, {}, 0},
    };
    for (const Case& c : cases) {
        // A new capture for each case, so that exactly one event can be demanded per refusal.
        LogCapture capture;
        EXPECT_TRUE(Steganography::deobfuscate(c.message).isNull()) << c.name;
        const QList<LogEvent> events = capture.events();
        ASSERT_EQ(events.size(), 1) << c.name;
        const LogEvent& event = events.first();
        EXPECT_EQ(event.severity, Severity::Error) << c.name;
        EXPECT_EQ(event.messageTemplate, c.logged) << c.name;
        EXPECT_TRUE(event.variables.contains(QStringLiteral("message"))) << c.name;
        if (!c.name1.isEmpty()) {
            EXPECT_EQ(event.variables.value(c.name1).toLongLong(), c.value1) << c.name;
        }
    }
    // The one-byte-longer image names the size it should have had.
    LogCapture capture;
    Steganography::deobfuscate(image + 'x');
    EXPECT_EQ(capture.events().first().variables.value(QStringLiteral("message.size()")).toLongLong(), size + 1);
}

TEST(Steganography, fillAfterThePayloadIsNotExamined)
{
    QByteArray image = Steganography::obfuscate("abc");
    image[image.size() - 1] = '\x55';
    // The payload ends at 58 + 3 = 61 and the image has 66 bytes, so this changes the first fill
    // byte and the line above the last one.
    image[58 + 3] = '\x01';
    EXPECT_EQ(Steganography::deobfuscate(image), QByteArray("abc"));
}

TEST(Steganography, largeLengthsKeepTheirSizesIn64Bits)
{
    // A 32-bit file size would wrap for these lengths; the 64-bit one is
    // beyond any message.
    for (quint32 length : {4294915677u, 4294967290u, 4294967295u})
        EXPECT_GT(bmp_header::dimensionsFor(length).fileSize, quint64(0xffffffffu)) << length;
    // One less than the first length in the loop, so the two together fix the exact point where
    // the file size outgrows 32 bits.
    EXPECT_LE(bmp_header::dimensionsFor(4294915676u).fileSize, quint64(0xffffffffu));
    // Payloads of up to 2 GiB - 1 bytes fit 32 bits, but not all of their
    // images fit in memory: those are refused before anything is allocated.
    EXPECT_GT(bmp_header::dimensionsFor(0x7fffffffu).fileSize, Steganography::maximumImageSize);
    // The size field could hold this image, so it is the memory limit that rules it out.
    EXPECT_LE(bmp_header::dimensionsFor(0x7fffffffu).fileSize, quint64(0xffffffffu));
}

TEST(Steganography, imageIsABitmapToOtherTools)
{
    const QString file = QStandardPaths::findExecutable(QStringLiteral("file"));
    if (file.isEmpty())
        GTEST_SKIP() << "the file utility is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("image.bmp"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(Steganography::obfuscate(QByteArray(1000, 'p')));
    // Closing flushes the buffered bytes, which the other process would otherwise not see in the
    // file.
    out.close();
    QProcess process;
    // With -b the output leaves out the file name, so the text checked below comes from the
    // contents alone.
    process.start(file, {QStringLiteral("-b"), path});
    ASSERT_TRUE(process.waitForFinished(30000));
    const QString description = QString::fromUtf8(process.readAllStandardOutput());
    EXPECT_TRUE(description.contains(QStringLiteral("PC bitmap"))) << description.toStdString();
    // The 1000-byte payload gives 20 x 17 pixels, as in the size table above, at 24 bits each.
    EXPECT_TRUE(description.contains(QStringLiteral("20 x 17 x 24"))) << description.toStdString();
}

} // namespace

} // namespace SteganographyTestLocal
