#pragma once

#include <QString>

// The kind of S3-compatible service a remote store talks to. AWSProvider::S3
// stands for any service other than the two named ones.
enum class AWSProvider { S3 = 0, Wasabi = 1, Amazon = 2 };

namespace Aws {

// The provider named by the text, in any letter case: "S3", "WASABI" or
// "AMAZON". Any other text throws RuntimeException "unknown provider : "
// followed by the text as given.
AWSProvider fromString(const QString& text);

} // namespace Aws
