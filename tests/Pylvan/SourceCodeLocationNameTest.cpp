#include "Pylvan/ChecksummedFile.h"
#include "Pylvan/Model/Listing.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

namespace SourceCodeLocationNameTestLocal {

// The daemon's throw sites name their file relative to "Pylvan/".
TEST(SourceCodeLocationName, DaemonThrowSite)
{
    try {
        ChecksummedFile::decode(QByteArray());
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.event().frames().first().location().sourcePath(), "ChecksummedFile.cpp");
        EXPECT_TRUE(QByteArray(e.what()).startsWith("ChecksummedFile.cpp:")) << e.what();
    }
}

// A file in a subsystem's folder keeps the folder in its name.
TEST(SourceCodeLocationName, DaemonSubsystemThrowSite)
{
    try {
        Listing::deserialize(QByteArray("not a listing"));
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(e.event().frames().first().location().sourcePath(), "Model/Listing.cpp");
        EXPECT_TRUE(QByteArray(e.what()).startsWith("Model/Listing.cpp:")) << e.what();
    }
}

} // namespace SourceCodeLocationNameTestLocal
