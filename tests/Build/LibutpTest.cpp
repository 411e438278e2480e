#include <gtest/gtest.h>

#include <utp.h>

namespace LibutpTestLocal {

// libutp is built from the unpacked npm package; this shows that it links and
// that a context can be made and destroyed.
TEST(Libutp, InitAndDestroyContext)
{
    utp_context* context = utp_init(2);
    ASSERT_NE(context, nullptr);
    utp_destroy(context);
}

} // namespace LibutpTestLocal
