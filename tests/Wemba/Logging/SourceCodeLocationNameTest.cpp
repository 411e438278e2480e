#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Serialization/BixStream.h"
#include "Wemba/Util/ThreadOwner.h"

#include <gtest/gtest.h>

#include <QObject>

#include <functional>

namespace SourceCodeLocationNameTestLocal {

// Throw sites name their file the same way in every build, whatever the
// checkout path, the build directory or the compiler launcher: the core
// library's sources relative to "Wemba/", its headers by their include path.
namespace {

struct ThrowSite {
    const char* name;
    std::function<void()> call;
    QString file;
};

TEST(SourceCodeLocationName, RealThrowSitesOfTheLibrary)
{
    const std::vector<ThrowSite> sites = {
        {"source file", [] { BixStream stream(nullptr); }, "Serialization/BixStream.cpp"},
        {"header",
         [] {
             QObject parent; // takes the owner's thread when the constructor throws
             ThreadOwner<QObject> owner(qunique_ptr<QObject>(), "Nothing", &parent);
         },
         "Wemba/Util/ThreadOwner.h"},
    };
    for (const ThrowSite& site : sites) {
        SCOPED_TRACE(site.name);
        try {
            site.call();
            FAIL() << "no exception";
        } catch (const RuntimeException& e) {
            const EventLog::SourceCodeLocation location = e.event().frames().first().location();
            EXPECT_EQ(location.sourcePath(), site.file);
            EXPECT_TRUE(QByteArray(e.what()).startsWith((site.file + ':').toUtf8())) << e.what();
        }
    }
}

TEST(SourceCodeLocationName, PathsAsCompilersAndLaunchersGiveThem)
{
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"/home/u/src/Wemba/Serialization/Bix.cpp", "Serialization/Bix.cpp"},
        {"../Wemba/Serialization/Bix.cpp", "Serialization/Bix.cpp"},
        {"../../src/Wemba/Cryptography/SymmetricKey.cpp", "Cryptography/SymmetricKey.cpp"},
        {"Wemba/Util/Promise.h", "Wemba/Util/Promise.h"},
        {"/x/y/Wemba/Util/Promise.h", "Wemba/Util/Promise.h"},
        {"../Pylvan/main.cpp", "main.cpp"},
        {"/co/Pylvan/Wemba/Logging/Log.cpp", "Logging/Log.cpp"},
        {"/co/Wemba/Pylvan/SecretStore.cpp", "SecretStore.cpp"},
        {"/co/NotWemba/x.cpp", "/co/NotWemba/x.cpp"},
        {"x.cpp", "x.cpp"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.path + EventLog::sourceNameOffset(c.path), c.name) << c.path;
}

} // namespace

} // namespace SourceCodeLocationNameTestLocal
