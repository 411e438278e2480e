/*
 * Compares an upper-cased copy, so "wasabi" matches, but nothing is trimmed: "S3" with a space
 * around it throws.
 */
#include "Wemba/Util/Aws/AWSProvider.h"

#include "Wemba/Logging/RuntimeException.h"

AWSProvider Aws::fromString(const QString& text)
{
    const QString upper = text.toUpper();
    if (upper == QLatin1String("WASABI"))
        return AWSProvider::Wasabi;
    if (upper == QLatin1String("AMAZON"))
        return AWSProvider::Amazon;
    if (upper == QLatin1String("S3"))
        return AWSProvider::S3;
    throw RuntimeException("unknown provider : " + text, {}, HERE);
}
