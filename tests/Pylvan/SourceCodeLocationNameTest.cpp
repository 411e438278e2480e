#include "Pylvan/ChecksummedFile.h"
#include "Wemba/Logging/RuntimeException.h"

#include <gtest/gtest.h>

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
