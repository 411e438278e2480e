// Feeds a peer's bytes to the RPC layer. The first byte picks the reader of
// the rest: the protocol filter of a peer certificate (deserialize, then test
// every service of the catalogue and the input's own 16-byte values), or a
// request or response payload of each payload type the catalogue's
// procedures use, through the map's handlers, the typed promises and a
// sender's promise.
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the RPC layer to dir and exits.
#include "Wemba/Model/PylvanNone.h"
#include "Wemba/Networking/RPC/Catalogue.h"
#include "Wemba/Networking/RPC/Connection.h"
#include "Wemba/Networking/RPC/Hub.h"
#include "Wemba/Networking/ServiceInfo.h"
#include "Wemba/Networking/RPC/ProtocolFilter.h"
#include "Wemba/Networking/RPC/ProtocolMap.h"
#include "Wemba/Networking/RPC/Promise.h"
#include "Wemba/Networking/RPC/Sender.h"
#include "fuzz/Support/FuzzCheck.h"
#include "fuzz/Support/FuzzFiles.h"

#include <QCryptographicHash>
#include <QDir>
#include <QThreadPool>

#include <type_traits>

using FuzzSupport::check;

namespace {

// Keys NoneProcedure in the map built below. It must differ from the identifiers of the two
// catalogue procedures registered beside it, because dispatch is given nothing but the identifier
// to pick a handler by.
inline constexpr Identifier<16> noneId("9a0b1c2d3e4f50617283940a1b2c3d4e");
// The record payloads of the catalogue: requests and responses of
// PylvanNone.
using NoneProcedure = RPC::Procedure<PylvanNone, PylvanNone, noneId>;
using JsonProcedure = RPC::Catalogue::RealmClientService::EventLog;
using VoidProcedure = RPC::Catalogue::RealmClientService::UpdateConfig;

// The values are the input format: the first byte modulo Readers picks the reader, so 12 gives 12
// % 9 = 3, VoidRequest. Adding a reader changes the modulus and inserting one shifts those after
// it, and either way saved inputs change meaning. Readers is the count and has to stay last.
enum Reader : uint8_t {
    FilterReader = 0,
    NoneRequest,
    JsonRequest,
    VoidRequest,
    NoneResponse,
    JsonResponse,
    BytesResponse,
    VoidResponse,
    SenderResponse,
    Readers
};

// Fills the connection parameter that dispatch demands; the handlers registered in map() ignore
// it.
class Connection : public RPC::Connection {
public:
    const PeerKey& peerKey() const override { return _peer; }
    RPC::Connection* resolve() override { return this; }
    // The promise arrives by value, so it is destroyed unanswered when this returns.
    void send(const QByteArray&, const QByteArray&, std::unique_ptr<RPC::PromiseBase>) override {}
    Packet::State state() const override { return Packet::State::Connected; }
    QUrl peerAddress() const override { return QUrl(); }

private:
    PeerKey _peer;
};

// Receives the record a sender's promise decodes. Comparing the value with itself makes the
// comparison read the decoded fields.
struct Owner {
    void onNone(const PylvanNone& value) { check(value == value, "A decoded record is unequal to itself"); }
    int answers = 0;
};

// Builds the map on first use and shares it between inputs. Map and pool are left allocated on
// purpose of lifetime: the map is given a reference to the pool, so the pool has to be made first
// and outlive it.
RPC::Protocol::Map& map()
{
    static QThreadPool* pool = new QThreadPool;
    static RPC::Protocol::Map* made = [] {
        auto* m = new RPC::Protocol::Map(*pool);
        // This handler and the JSON one return the request unchanged, which lets serve() compare
        // answer and request. The void one returns nothing, and serve() expects empty bytes from
        // it.
        m->addSync<NoneProcedure>([](RPC::Connection&, const PylvanNone& request) { return request; });
        m->addSync<JsonProcedure>([](RPC::Connection&, const QJsonObject& request) { return request; });
        m->addSync<VoidProcedure>([](RPC::Connection&, const QJsonObject&) {});
        return m;
    }();
    return *made;
}

// Nothing is caught here, so bytes that make no filter must come back as an invalid filter; an
// exception would end the run as a failure.
void readFilter(const QByteArray& bytes)
{
    const RPC::Protocol::Filter filter = RPC::Protocol::Filter::deserialize(bytes);
    if (filter.isValid()) {
        // The hash count comes from the input and sets the cost of each lookup, so a filter that
        // calls itself valid has to keep within the limit.
        check(filter.bloomFilter().hashCount() <= RPC::Protocol::Filter::MaxHashCount, "A valid filter hashes too often");
        check(RPC::Protocol::Filter::deserialize(filter.serialize()) == filter, "Round trip changed a filter");
    }
    // Procedures of one service yield the same service name, hence the removal of duplicates. The
    // list depends on the catalogue alone and is built once.
    static const QStringList services = [] {
        QStringList names;
        for (const RPC::Catalogue::Entry& entry : RPC::Catalogue::procedures())
            names.append(ServiceInfo::serviceOf(entry.name));
        names.removeDuplicates();
        return names;
    }();
    for (const QString& service : services) {
        const bool implemented = filter.implements(RPC::Catalogue::identifiersOf(service));
        // Checked in one direction only: a valid filter may answer either way, as its bits come
        // from the input, but an invalid one must deny every service.
        check(filter.isValid() || !implemented, "An invalid filter implements a service");
    }
    // Takes whole 16-byte blocks and leaves a shorter tail out: 40 bytes give identifiers at 0 and
    // 16, and the last 8 are skipped. The full length is what the unchecked dereference of
    // procedureId's result relies on.
    for (int i = 0; i + 16 <= bytes.size(); i += 16) {
        const RPC::ProcedureId id = *RPC::procedureId(bytes.mid(i, 16));
        check(filter.isValid() || !filter.implements({id}), "An invalid filter implements an identifier");
    }
    // Holds for invalid filters as well, so the denials demanded above concern sets that have
    // members.
    check(filter.implements({}), "A filter does not implement the empty set");
}

// Serves the payload as a request: the answer is the request's own value.
template <typename P>
void serve(const QByteArray& payload)
{
    static Connection connection;
    QFuture<QByteArray> response;
    try {
        response = map().dispatch(P::identifierBytes(), connection, payload);
    } catch (const Exception&) {
        // A payload refused with an exception is a proper outcome. Past this point nothing is
        // caught, so a payload the handler took must also decode below.
        return;
    }
    // Tested before any result is read, since result() on an unfinished future would block instead
    // of failing.
    check(response.isFinished(), "A synchronous handler's future is not finished");
    if (response.isCanceled())
        return;
    using Request = typename P::RequestType;
    if constexpr (std::is_void<typename P::ResponseType>::value) {
        check(response.result().isEmpty(), "A void procedure answered bytes");
    } else {
        // Compares decoded values, not bytes, because one value can be spelled in several ways:
        // {"a": 1} may come back as {"a":1}.
        const Request request = RPC::Payload<Request>::decode(payload);
        check(RPC::Payload<Request>::decode(response.result()) == request, "An echoed request changed");
    }
}

// Takes the payload as a response.
template <typename T>
void answer(const QByteArray& payload)
{
    // The future is taken after the answer, so the promise has to keep its outcome for a late
    // reader. No exception is caught: an undecodable payload must show as a cancelled future.
    RPC::Promise<T> promise;
    promise.succeed(payload);
    const QFuture<T> future = promise.future();
    check(future.isFinished(), "An answered promise is not finished");
    if constexpr (!std::is_void<T>::value) {
        if (future.isCanceled())
            return;
        const T value = future.result();
        if constexpr (!std::is_same<T, QByteArray>::value)
            check(RPC::Payload<T>::decode(RPC::Payload<T>::encode(value)) == value, "A response does not round-trip");
        else
            check(value == payload, "Bytes changed on the way");
    } else {
        // A void response has nothing to decode, so whatever bytes arrive must count as success.
        check(!future.isCanceled(), "A void response failed");
    }
}

// Owner, token and counter are declared before the promise because it refers to them. The inner
// block destroys the promise before the counter is read, so a failure reported by its destructor
// is counted too: 0 or 1 is accepted, 2 is not.
void answerSender(const QByteArray& payload)
{
    Owner owner;
    auto token = std::make_shared<int>(0);
    int failures = 0;
    using Fake = RPC::Sender<Owner>::FakePromise<PylvanNone, decltype(&Owner::onNone), std::function<void(const Exception&)>>;
    {
        Fake promise(&Owner::onNone, [&](const Exception&) { ++failures; }, &owner, token);
        promise.succeed(payload);
    }
    check(failures <= 1, "A sender's promise failed twice");
}

// Names each seed by the SHA-1 of its bytes, so a second run rewrites the same files. The reader
// byte is hashed too, which keeps the request and response seeds with equal payloads apart.
void writeSeeds(const QString& directory)
{
    QDir().mkpath(directory);
    auto write = [&](Reader reader, const QByteArray& rest) {
        const QByteArray seed = char(reader) + rest;
        FuzzFiles::writeFile(QDir(directory).filePath(
                                 QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex())),
                             seed);
    };
    RPC::ProcedureIds some;
    for (const char* service : {"NameService", "PunchingService", "SynchronizationService"}) {
        const RPC::ProcedureIds ids = RPC::Catalogue::identifiersOf(service);
        some.insert(ids.begin(), ids.end());
    }
    write(FilterReader, RPC::Protocol::Filter(some, 0.001).serialize());
    // Puts a catalogue identifier behind the serialized filter, giving an input that is longer
    // than the filter it starts with.
    write(FilterReader, RPC::Protocol::Filter(RPC::Catalogue::identifiersOf("RealmService"), 0.001).serialize() +
                            RPC::Catalogue::procedures().front().identifier);
    const QByteArray none = RPC::Payload<PylvanNone>::encode(PylvanNone());
    const QByteArray json = RPC::Payload<QJsonObject>::encode(
        QJsonObject({{"user", "someone@example.com"}, {"n", 3}, {"list", QJsonArray({1, "two", true})}}));
    write(NoneRequest, none);
    write(JsonRequest, json);
    write(VoidRequest, json);
    write(NoneResponse, none);
    write(JsonResponse, json);
    // The length is given because the literal starts with a zero byte and would otherwise be read
    // as an empty string.
    write(BytesResponse, QByteArray("\x00\x01\x02", 3));
    write(VoidResponse, QByteArray());
    write(SenderResponse, none);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray rest(reinterpret_cast<const char*>(data) + 1, int(size - 1));
    // The modulo leaves no byte without a reader: 0 and 9 both reach FilterReader. A one-byte
    // input is valid and hands the reader an empty payload.
    switch (data[0] % Readers) {
    case FilterReader:
        readFilter(rest);
        break;
    case NoneRequest:
        serve<NoneProcedure>(rest);
        break;
    case JsonRequest:
        serve<JsonProcedure>(rest);
        break;
    case VoidRequest:
        serve<VoidProcedure>(rest);
        break;
    case NoneResponse:
        answer<PylvanNone>(rest);
        break;
    case JsonResponse:
        answer<QJsonObject>(rest);
        break;
    case BytesResponse:
        answer<QByteArray>(rest);
        break;
    case VoidResponse:
        answer<void>(rest);
        break;
    case SenderResponse:
        answerSender(rest);
        break;
    }
    return 0;
}
