/*
 * Defines the VerifiedEmailAddress record type and a check that rejects every address.
 */
#include "Pylvan/Identity/VerifiedEmailAddress.h"

WEMBA_RECORD_DEFINE(VerifiedEmailAddress, "083f991b465aa93e6e86a253cba63c65")

bool VerifiedEmailAddress::valid(const PeerKey&, const TrustedServicePublicKeys&) const
{
    return false;
}
