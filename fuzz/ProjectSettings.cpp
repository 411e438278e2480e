// Reads a project setting whose file is the input. The first byte picks the
// form: even, the rest is the file as it lies on disk; odd, the rest is the
// value, sealed to the device key as set() does, so that get() must return
// exactly it.
//
// get() may fail with RuntimeException (a box that does not open); nothing
// else may happen. A value written with set() always reads back.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by ProjectSettings itself to dir and exits.
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Project/ProjectSettings.h"
#include "Wemba/Logging/RuntimeException.h"

namespace {

const QString settingKey = QStringLiteral("contentPrivateKey");

const PrivateKey& deviceKey()
{
    static const PrivateKey fixed = PrivateKey::random();
    return fixed;
}

void writeSeeds(const QString& directory)
{
    const QString project = FuzzFiles::freshDirectory(QStringLiteral("seed"));
    ProjectSettings settings{QDir(project), deviceKey()};
    int seed = 0;
    for (const QByteArray& value : {QByteArray(), QByteArray(32, '\x11'), QByteArray("RollingHash:SmallChunks")}) {
        if (!settings.set(settingKey, value))
            std::abort();
        // A file of another device key: the box does not open.
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("file-%1").arg(++seed)),
                             QByteArray(1, '\0') + FuzzFiles::readFile(QDir(project).filePath(settingKey)));
        FuzzFiles::writeFile(QDir(directory).filePath(QStringLiteral("value-%1").arg(++seed)),
                             QByteArray(1, '\x01') + value);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QString project = FuzzFiles::freshDirectory(QStringLiteral("project"));
    ProjectSettings settings{QDir(project), deviceKey()};
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    if (data[0] % 2 == 0) {
        FuzzFiles::writeFile(QDir(project).filePath(settingKey), rest);
        try {
            settings.get(settingKey);
        } catch (const RuntimeException&) {
        }
        FuzzSupport::check(settings.has(settingKey), "has() lost an existing file");
    } else {
        FuzzSupport::check(settings.set(settingKey, rest), "set() failed");
        FuzzSupport::check(FuzzFiles::readFile(QDir(project).filePath(settingKey)).size() == rest.size() + 40,
                           "A sealed value is not 40 bytes longer than the value");
        FuzzSupport::check(settings.get(settingKey) == rest, "A value did not read back");
    }
    FuzzSupport::check(settings.remove(settingKey) && !settings.has(settingKey), "remove() left the file");
    return 0;
}
