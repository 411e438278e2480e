/*
 * Pins down what the hole-punching records and their two services promise to peers: fixed
 * identifiers, the values of a fresh record, serialization, and the conversion between encoded and
 * typed fields. A value set in one form can be read back in the other, so the tests write through
 * one accessor and read through its counterpart. Every record then goes through the Bix round
 * trip, and two of them through the RPC payload encoding as well.
 */
#include "Wemba/Networking/PunchedRequest.h"
#include "Wemba/Networking/PunchedResponse.h"
#include "Wemba/Networking/PunchedService.h"
#include "Wemba/Networking/PunchingRequest.h"
#include "Wemba/Networking/PunchingResponse.h"
#include "Wemba/Networking/PunchingService.h"

#include "Support/RecordRoundTrip.h"
#include "Support/Thrown.h"

#include "Wemba/Cryptography/PrivateKey.h"
#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QMetaType>

namespace PunchingRecordsTestLocal {

using RecordRoundTrip::hex;
using RecordRoundTrip::roundTrip;

TEST(PunchingRecords, IdentifiersRegistrationAndProcedures)
{
    // The expected bytes are literals rather than computed values, so a change in whatever
    // produces an identifier fails here instead of changing both sides together.
    EXPECT_EQ(PunchingRequest::TypeIdentifier, hex("ded4bfa9cb855efab222695e4acf2538"));
    EXPECT_EQ(PunchingResponse::TypeIdentifier, hex("8a6326ce0b4e5644b6dca86265409b92"));
    EXPECT_EQ(PunchedRequest::TypeIdentifier, hex("5e1f71e17ff82996a76b758b64b119f9"));
    EXPECT_EQ(PunchedResponse::TypeIdentifier, hex("34754bf4c5c9d0d963f4485871f24e78"));
    // The lookup goes by string and gives UnknownType unless a type was registered under exactly
    // that name.
    for (const char* name : {"PunchingRequest", "PunchingResponse", "PunchedRequest", "PunchedResponse"})
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
    // The list is compared in order, so swapping two values fails just as a renamed one does.
    EXPECT_EQ(Enum::names<PunchingSuccess>(), QStringList({"No", "Yes", "Direct"}));

    EXPECT_EQ(PunchingService::Punch::identifierBytes(), hex("ce22e78279ae91be303166940ae7704e"));
    EXPECT_EQ(PunchedService::ConnectTo::identifierBytes(), hex("c333c0d9793ea2b40ad956d3b6a36a01"));
    EXPECT_EQ(PunchingService::name(), QStringLiteral("PunchingService"));
    EXPECT_EQ(PunchedService::name(), QStringLiteral("PunchedService"));
    // The service's own list must agree with the catalogue's entry under the same name; a
    // procedure present in only one of them fails here.
    EXPECT_EQ(PunchingService::identifiers(), RPC::Catalogue::identifiersOf("PunchingService"));
    EXPECT_EQ(PunchedService::identifiers(), RPC::Catalogue::identifiersOf("PunchedService"));
}

TEST(PunchingRecords, FreshRecordsAreEmptyAndSayNo)
{
    const PunchingRequest request;
    EXPECT_TRUE(request.encodedPeer().isEmpty());
    EXPECT_TRUE(request.encodedLocalAddresses().isEmpty());
    EXPECT_EQ(request.localPort(), 0);
    const PunchingResponse response;
    // The default matters: a response that nobody filled in must not read as a successful punch.
    EXPECT_EQ(response.success(), PunchingSuccess::No);
    EXPECT_TRUE(response.encodedLocalAddress().isEmpty());
    EXPECT_TRUE(response.remoteAddresses().isEmpty());
    EXPECT_TRUE(PunchedRequest().encodedRemoteAddresses().isEmpty());
    EXPECT_EQ(PunchedResponse().success(), PunchingSuccess::No);
}

TEST(PunchingRecords, EveryRecordRoundTripsThroughBixAndAsRpcPayload)
{
    const PeerKey peer = PrivateKey::random().publicKey();
    // The first address carries a path after the port and the second has none, so both shapes have
    // to survive unchanged.
    const Set<QString> addresses{"udp://192.168.1.20:40123/203.0.113.7/51000", "udp://10.0.0.5:1"};

    const PunchingRequest request(peer.encode(), addresses, 77);
    const PunchingRequest requestBack = roundTrip(request);
    EXPECT_EQ(requestBack.peer(), peer);
    EXPECT_EQ(requestBack.encodedLocalAddresses(), addresses);
    EXPECT_EQ(requestBack.localPort(), 77);
    // A compare result of 0 means equal, so this one check covers the record as a whole rather
    // than field by field.
    EXPECT_EQ(RPC::Payload<PunchingRequest>::decode(RPC::Payload<PunchingRequest>::encode(request)).compare(request),
              0);

    const PunchingResponse response(PunchingSuccess::Direct, "udp://1.2.3.4:5", addresses);
    const PunchingResponse responseBack = roundTrip(response);
    EXPECT_EQ(responseBack.success(), PunchingSuccess::Direct);
    EXPECT_EQ(responseBack.localAddress(), QUrl("udp://1.2.3.4:5"));
    EXPECT_EQ(responseBack.encodedRemoteAddresses(), addresses);

    const PunchedRequest punched(peer.encode(), addresses);
    const PunchedRequest punchedBack = roundTrip(punched);
    EXPECT_EQ(punchedBack.peer(), peer);
    EXPECT_EQ(punchedBack.encodedRemoteAddresses(), addresses);

    EXPECT_EQ(roundTrip(PunchedResponse(PunchingSuccess::Yes)).success(), PunchingSuccess::Yes);
    EXPECT_EQ(RPC::Payload<PunchedResponse>::decode(RPC::Payload<PunchedResponse>::encode(PunchedResponse(PunchingSuccess::Yes)))
                  .success(),
              PunchingSuccess::Yes);
}

TEST(PunchingRecords, PeerNeedsExactly32Bytes)
{
    const PeerKey key = PrivateKey::random().publicKey();
    // 31 and 33 are the neighbours of the one valid length, and 0 is the state of a fresh record.
    // Setting and reading both happen inside the lambda, so the test does not fix which of the two
    // throws.
    for (int size : {31, 33, 0}) {
        EXPECT_EQ(TestSupport::thrownMessage([&] { PunchingRequest().encodedPeer(QByteArray(size, 'k')).peer(); }),
                  "Invalid size byte array for public key")
            << size;
        EXPECT_EQ(TestSupport::thrownMessage([&] { PunchedRequest().encodedPeer(QByteArray(size, 'k')).peer(); }),
                  "Invalid size byte array for public key")
            << size;
    }
    EXPECT_EQ(PunchingRequest().encodedPeer(key.encode()).peer(), key);
    EXPECT_EQ(PunchingRequest().peer(key).peer(), key);
    EXPECT_EQ(PunchedRequest().peer(key).peer(), key);
    EXPECT_EQ(PunchingRequest().peer(key).encodedPeer().size(), 32);
    // A default PeerKey is stored as no bytes at all. Storing it works, but reading peer() from
    // such a record throws, as the size 0 case above shows.
    EXPECT_TRUE(PunchedRequest().peer(PeerKey()).encodedPeer().isEmpty());
}

TEST(PunchingRecords, AddressSetsParseTolerantlyAndStorePrettyText)
{
    // Two texts of one URL give one element; a text that is no URL stays as
    // an invalid one.
    const Set<QString> texts{"udp://127.0.0.1:5", "UDP://127.0.0.1:5", "http://[::1"};
    const Set<QUrl> urls = PunchingRequest().encodedLocalAddresses(texts).localAddresses();
    // QUrl lower-cases the scheme, so the two udp texts become equal and three texts give two
    // URLs. The third text lacks its closing bracket; it is kept as an invalid URL instead of
    // being dropped or throwing.
    EXPECT_EQ(urls.size(), 2);
    EXPECT_TRUE(urls.contains(QUrl("udp://127.0.0.1:5")));
    int invalid = 0;
    for (const QUrl& url : urls)
        invalid += url.isValid() ? 0 : 1;
    EXPECT_EQ(invalid, 1);
    EXPECT_EQ(PunchingResponse().encodedRemoteAddresses(texts).remoteAddresses(), urls);
    EXPECT_EQ(PunchedRequest().encodedRemoteAddresses(texts).remoteAddresses(), urls);

    const Set<QUrl> spaced{QUrl("udp://10.0.0.1:7/a%20b")};
    // The stored text shows %20 as a plain space. Parsing that text takes the space back as an
    // encoded one, which is why the two round trips below still give a URL equal to the original.
    EXPECT_EQ(PunchedRequest().remoteAddresses(spaced).encodedRemoteAddresses(), Set<QString>{"udp://10.0.0.1:7/a b"});
    EXPECT_EQ(PunchingResponse().remoteAddresses(spaced).remoteAddresses(), spaced);
    EXPECT_EQ(PunchingRequest().localAddresses(spaced).localAddresses(), spaced);
    EXPECT_EQ(PunchingResponse().localAddress(QUrl("udp://10.0.0.1:7")).encodedLocalAddress(), "udp://10.0.0.1:7");
}

} // namespace PunchingRecordsTestLocal
