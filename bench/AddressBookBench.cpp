// Loading a realm's "address_book.json" of 50 000 entries (format 2, two
// device keys each) and searching it by name, e-mail address and peer key,
// against parsing the same file with QJsonDocument alone. The ratio of the
// load to the anchor is what reading the entries and their keys costs on
// top of the JSON parser; a search is a scan of the book for the last entry.
#include "Pylvan/Realm/AddressBook.h"
#include "Wemba/Cryptography/ByteArray.h"
#include "Wemba/Cryptography/EntropyPool.h"

#include <benchmark/benchmark.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <sodium.h>

namespace {

using Realm::AddressBook;
using Entry = Realm::AddressBook::Entry;

constexpr int bookSize = 50000;

PeerKey randomKey()
{
    return *PeerKey::from(EntropyPool::randomBytes(32), std::nothrow);
}

// The book on disk, made once for the whole run.
struct BookFile {
    BookFile()
    {
        if (sodium_init() < 0)
            std::abort();
        List<Entry> entries;
        for (int i = 0; i < bookSize; ++i) {
            Set<Realm::DeviceKey> keys;
            for (int k = 0; k < 2; ++k)
                keys.insert(Realm::DeviceKey(randomKey(), ByteArray(EntropyPool::randomBytes(64)),
                                             ByteArray(EntropyPool::randomBytes(64))));
            entries.append(Entry(QStringLiteral("User %1").arg(i), QStringLiteral("user%1@example.org").arg(i),
                                 QStringLiteral("Acme"), QStringLiteral("staff member"), keys, randomKey(), i % 7 == 0,
                                 true));
        }
        const AddressBook book(entries);
        path = QDir(dir.path()).filePath(QStringLiteral("address_book.json"));
        AddressBook::create(path, book.toJson(AddressBook::Format::V2));
        const Entry last = book.entryAt(bookSize - 1);
        lastName = last.name;
        lastEmail = last.email;
        lastPeer = last.keys.someElement().peerKey();
    }

    QTemporaryDir dir;
    QString path;
    QString lastName;
    QString lastEmail;
    PeerKey lastPeer;
};

const BookFile& bookFile()
{
    static const BookFile file;
    return file;
}

void AddressBookLoad(benchmark::State& state)
{
    const BookFile& file = bookFile();
    for (auto _ : state) {
        const AddressBook book = AddressBook::load(file.path);
        if (book.size() != bookSize)
            state.SkipWithError("the book did not load whole");
    }
    state.SetItemsProcessed(state.iterations() * bookSize);
}
BENCHMARK(AddressBookLoad)->Unit(benchmark::kMillisecond);

void QJsonDocumentParseAnchor(benchmark::State& state)
{
    const BookFile& file = bookFile();
    for (auto _ : state) {
        QFile in(file.path);
        if (!in.open(QIODevice::ReadOnly))
            state.SkipWithError("the file did not open");
        const QJsonDocument document = QJsonDocument::fromJson(in.readAll());
        if (document.object().value(QStringLiteral("entries")).toArray().size() != bookSize)
            state.SkipWithError("the document did not parse whole");
    }
    state.SetItemsProcessed(state.iterations() * bookSize);
}
BENCHMARK(QJsonDocumentParseAnchor)->Unit(benchmark::kMillisecond);

// Searches of a loaded book for its last entry; argument 0 by name, 1 by
// e-mail, 2 by peer key.
void AddressBookSearchLast(benchmark::State& state)
{
    const BookFile& file = bookFile();
    const AddressBook book = AddressBook::load(file.path);
    for (auto _ : state) {
        Entry found = state.range(0) == 0   ? book.searchByName(file.lastName)
                      : state.range(0) == 1 ? book.searchByEmail(file.lastEmail)
                                            : book.searchByPeerKey(file.lastPeer);
        benchmark::DoNotOptimize(found);
    }
    state.SetLabel(state.range(0) == 0 ? "by name" : state.range(0) == 1 ? "by e-mail" : "by peer key");
    state.SetItemsProcessed(state.iterations() * bookSize);
}
BENCHMARK(AddressBookSearchLast)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Loading and one search of each kind, as a realm that starts and looks up
// three users does.
void AddressBookLoadAndSearch(benchmark::State& state)
{
    const BookFile& file = bookFile();
    for (auto _ : state) {
        const AddressBook book = AddressBook::load(file.path);
        benchmark::DoNotOptimize(book.searchByName(file.lastName));
        benchmark::DoNotOptimize(book.searchByEmail(file.lastEmail));
        benchmark::DoNotOptimize(book.searchByPeerKey(file.lastPeer));
    }
    state.SetItemsProcessed(state.iterations() * bookSize);
}
BENCHMARK(AddressBookLoadAndSearch)->Unit(benchmark::kMillisecond);

} // namespace
