/*
 * Checks that the peer exchange's request and answer records come back unchanged after being
 * written and read, and that the exchange's procedures keep fixed identifiers. A shared helper
 * takes one record through two encodings, the document form and the RPC payload form, and compares
 * each result with the record it started from. The first test feeds it five records and then looks
 * closer at order, signatures and registration; the second compares procedure identifiers, names
 * and the catalogue. Identifiers are spelled out as hex literals, so a changed one fails here even
 * while writer and reader still agree with each other.
 */
#include "Support/Certificates.h"

#include "Wemba/Networking/ExchangeRequest.h"
#include "Wemba/Networking/PeerExchanger.h"
#include "Wemba/Networking/PeerFilter.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Payload.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Serialization/ModelFromBix.h"
#include "Wemba/Serialization/ModelToBix.h"

#include <gtest/gtest.h>

#include <QMetaType>

namespace PeerExchangeRecordsTestLocal {

namespace {

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// Writes the record as a document and as an RPC payload, reads both back and
// checks that both equal the record.
template <typename T>
void expectRoundTrip(const T& record, const char* typeIdentifier)
{
    // The same assertions run for every record type, so a failure below needs the identifier
    // beside it to show which record broke.
    SCOPED_TRACE(typeIdentifier);
    EXPECT_EQ(T::TypeIdentifier, hex(typeIdentifier));
    const QByteArray document = ModelToBix::convert(record, true);
    // The 32 hex digits make 16 bytes, and the document has to open with exactly those.
    EXPECT_EQ(document.left(16), hex(typeIdentifier));
    const ModelObject read = ModelFromBix::read(T::objectInfo(), document, true);
    // The cast that follows is unchecked, so a wrong type has to stop the helper here. The
    // assertion returns from the helper alone; the calling test goes on with its next record.
    ASSERT_EQ(read.constData()->typeId(), T::Type);
    EXPECT_EQ(T(static_cast<const typename T::Data*>(read.constData().get())), record);
    EXPECT_EQ(RPC::Payload<T>::decode(RPC::Payload<T>::encode(record)), record);
    // A default-constructed record has to survive as well, so fields that were never set must
    // encode and decode without error.
    EXPECT_EQ(RPC::Payload<T>::decode(RPC::Payload<T>::encode(T())), T());
}

} // namespace

TEST(PeerExchangeRecordsTest, RecordsRoundTripWithTheirTypeIdentifiers)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const PrivateKey a = PrivateKey::random();
    const PrivateKey b = PrivateKey::random();
    // Listed newest last, so that any sorting would show.
    const List<PeerCertificate> certificates{TestCertificates::make(b, now, {TestCertificates::id(3)}, {"tcp://h:1"}),
                                             TestCertificates::make(a, now.addSecs(-5))};

    expectRoundTrip(ExchangeRequest(QStringLiteral("example.org")), "280d05a8b096d432a34f1dc12a227098");
    expectRoundTrip(ExchangeResponse(certificates), "fd1006c172a1c9bf4ec56d6c4d7e3868");
    expectRoundTrip(FilterRequest(PeerFilter({a.publicKey()}, 0.001).serialize()), "e1bc5b6f5b2ff553db03667d33627bea");
    expectRoundTrip(FilterResponse({a.publicKey().encode(), b.publicKey().encode()}),
                    "90166222e0507c30e08008ec51dfdfc0");
    expectRoundTrip(PeerCertificateRequest({a.publicKey().encode()}), "7d0d04f899871332d24def3d0345919b");

    const ExchangeResponse back =
        RPC::Payload<ExchangeResponse>::decode(RPC::Payload<ExchangeResponse>::encode(ExchangeResponse(certificates)));
    // Ends the test before the indexing below could run past a shorter list.
    ASSERT_EQ(back.peers().size(), 2);
    EXPECT_EQ(back.peers()[0], certificates[0]) << "the list keeps its order";
    EXPECT_TRUE(back.peers()[0].verify()) << "each certificate keeps its signature";
    EXPECT_TRUE(back.peers()[1].verify());

    // Key sets carry a key once.
    const PeerCertificateRequest twice({a.publicKey().encode(), a.publicKey().encode()});
    EXPECT_EQ(RPC::Payload<PeerCertificateRequest>::decode(RPC::Payload<PeerCertificateRequest>::encode(twice))
                  .encodedPeers()
                  .size(),
              1);

    // The lookup goes by registered name and yields UnknownType for a name nobody registered.
    // PeerCertificate is included although it only travels inside another record above.
    for (const char* name : {"ExchangeRequest", "ExchangeResponse", "FilterRequest", "FilterResponse",
                             "PeerCertificateRequest", "PeerCertificate"})
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
}

TEST(PeerExchangeRecordsTest, ServiceProceduresAreInTheCatalogue)
{
    struct Case {
        QByteArray identifier;
        const char* name;
    };
    for (const Case& c : {Case{PeerExchanger::FilteredPeers::identifierBytes(), "PeerExchanger::FilteredPeers"},
                          Case{PeerExchanger::GetPeerCertificate::identifierBytes(), "PeerExchanger::GetPeerCertificate"},
                          Case{PeerExchanger::UpdatePeerCertificate::identifierBytes(),
                               "PeerExchanger::UpdatePeerCertificate"}})
        EXPECT_EQ(ServiceInfo::nameFor(c.identifier), QString::fromLatin1(c.name));
    EXPECT_EQ(PeerExchanger::FilteredPeers::identifierBytes(), hex("57073f4b401711c84cf0ba13645686ce"));
    EXPECT_EQ(PeerExchanger::GetPeerCertificate::identifierBytes(), hex("64ad82595d4ff7619feb7aaf13c34f7a"));
    EXPECT_EQ(PeerExchanger::UpdatePeerCertificate::identifierBytes(), hex("5cd47a71dfa12625ae3a699a80775a87"));
    EXPECT_EQ(PeerExchanger::name(), QStringLiteral("PeerExchanger"));
    // The service's own list has to match what the catalogue finds under the service's name. The
    // count of three equals the procedures named above, so adding a procedure to the service fails
    // here until this test is extended.
    EXPECT_EQ(PeerExchanger::identifiers(), RPC::Catalogue::identifiersOf(QStringLiteral("PeerExchanger")));
    EXPECT_EQ(PeerExchanger::identifiers().size(), 3u);
}

} // namespace PeerExchangeRecordsTestLocal
