// Reads the event log's JSON: an object of events keyed by their timestamps,
// or one event alone. Every event that reads is added to a log, whose JSON is
// read again; the second reading must give the same JSON as the first.
// Reading may fail with RuntimeException; nothing else may happen.
//
// PYLVAN_FUZZ_WRITE_SEEDS=<dir> writes seeds made by the log itself to dir
// and exits.
#include "fuzz/Support/FuzzFiles.h"
#include "Wemba/Logging/EventLog/Event.h"
#include "Wemba/Logging/EventLog/Log.h"
#include "Wemba/Logging/RuntimeException.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<EventLog::Event> readEvents(const QJsonObject& object)
{
    std::vector<EventLog::Event> events;
    try {
        events.emplace_back(object);
        return events;
    } catch (const RuntimeException&) {
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!it.value().isObject())
            continue;
        try {
            events.emplace_back(it.value().toObject());
        } catch (const RuntimeException&) {
        }
    }
    return events;
}

QJsonObject logJson(const std::vector<EventLog::Event>& events)
{
    EventLog::Log log;
    for (const EventLog::Event& event : events)
        log.addEvent(event);
    return log.toJson(std::nullopt, std::nullopt);
}

void writeSeeds(const QString& directory)
{
    EventLog::Log log;
    EventLog::Event event;
    event.setSeverity(EventLog::Severity::Warning);
    event.insertFrame(EventLog::Frame("Could not connect", {{"peer", "abc"}, {"port", "4431"}},
                                      EventLog::SourceCodeLocation::currentLocation(__FILE__, "connect", 12)));
    event.insertFrame(EventLog::Frame("Syncing", {}, EventLog::SourceCodeLocation::unknown()));
    log.addEvent(event);
    EventLog::Event second;
    second.setSeverity(EventLog::Severity::Error);
    second.setCategory(log.newCategory("Networking"));
    second.setTimestamp(QDateTime::fromString("2026-01-02T03:04:05.678Z", Qt::ISODateWithMs));
    log.addEvent(second);
    FuzzFiles::writeFile(QDir(directory).filePath("log"), QJsonDocument(log.toJson(std::nullopt, std::nullopt)).toJson());
    FuzzFiles::writeFile(QDir(directory).filePath("event"), QJsonDocument(event.toJson()).toJson());
    FuzzFiles::writeFile(QDir(directory).filePath("event-category"), QJsonDocument(second.toJson()).toJson());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzFiles::initialize(writeSeeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size)));
    if (!document.isObject())
        return 0;
    const QJsonObject first = logJson(readEvents(document.object()));
    std::vector<EventLog::Event> again;
    for (auto it = first.begin(); it != first.end(); ++it) {
        try {
            again.emplace_back(it.value().toObject());
        } catch (const RuntimeException& e) {
            fprintf(stderr, "The log wrote an event it cannot read: %s\n", qPrintable(e.message()));
            std::abort();
        }
    }
    if (logJson(again) != first) {
        fprintf(stderr, "Reading the log's JSON again changed it\n");
        std::abort();
    }
    return 0;
}
