// Reads the settings file (INI) that is the input through Settings: every key
// and value, the legacy device key setting, one change and one removal, which
// are written back; reading the written file again must show the change.
// Nothing may fail.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by Settings to dir and exits.
#include "fuzz/Support/FuzzFiles.h"
#include "Pylvan/Startup.h"
#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Exception.h"

#include <cstdio>
#include <cstdlib>

namespace {

const QString changedKey = QStringLiteral("Fuzz/changed");

void writeSeeds(const QString& directory)
{
    const QString path = QDir(FuzzFiles::freshDirectory("seed")).filePath("settings.ini");
    {
        const std::unique_ptr<Settings> settings = Settings::fromQSettings(path);
        settings->setValue("customDevicePrivateKeyBase64", "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo");
        settings->setValue("Network/port", 4431);
        settings->setValue("Network/hosts", QStringList{"a.example", "b.example"});
        settings->setValue("Storage/limit", "1000000");
        settings->setValue("name with spaces", "value, with \"quotes\"");
    }
    FuzzFiles::writeFile(QDir(directory).filePath("settings"), FuzzFiles::readFile(path));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString directory = FuzzFiles::freshDirectory("settings");
    const QString path = QDir(directory).filePath("settings.ini");
    FuzzFiles::writeFile(path, QByteArray(reinterpret_cast<const char*>(data), int(size)));
    {
        const std::unique_ptr<Settings> settings = Settings::fromQSettings(path);
        const QMap<QString, QVariant> all = settings->toMap();
        // (QSettings lists a key with a NUL in its group that contains()
        // then denies: no invariant between the two is checked.)
        for (auto it = all.begin(); it != all.end(); ++it) {
            settings->contains(it.key());
            settings->value(it.key(), QVariant()).toString();
        }
        try {
            Startup::getLegacySecret(QDir(directory), *settings);
        } catch (const Exception&) {
        }
        settings->setValue(changedKey, "changed");
        if (!all.isEmpty())
            settings->remove(all.firstKey());
    }
    const std::unique_ptr<Settings> again = Settings::fromQSettings(path);
    if (again->value(changedKey, QVariant()).toString() != QLatin1String("changed")) {
        fprintf(stderr, "A change to the settings file was lost\n");
        std::abort();
    }
    return 0;
}
