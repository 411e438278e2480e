// The "Date" text of a response and the header map of a response against
// strftime of the same time, in the same run.
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Headers.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

const QDateTime when(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);

// Anchor: the C library's formatting of the same moment.
void Strftime(benchmark::State& state)
{
    const time_t seconds = static_cast<time_t>(when.toSecsSinceEpoch());
    char text[64];
    for (auto _ : state) {
        struct tm parts;
        gmtime_r(&seconds, &parts);
        const size_t length = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        benchmark::DoNotOptimize(length);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(Strftime);

void FormatDate(benchmark::State& state)
{
    for (auto _ : state) {
        QByteArray text = HTTP::Header::formatDate(when);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(FormatDate);

// Content-Length, Date and Server before two headers of the handler.
void ResponseHeaderMap(benchmark::State& state)
{
    const HTTP::Headers handler{HTTP::Header::ContentPlain, HTTP::Header::CachingDisabled};
    for (auto _ : state) {
        HTTP::Headers headers{HTTP::Header::ContentLength(1234), HTTP::Header::Date(when),
                              HTTP::Header::Server("TesmarHTTP")};
        headers += handler;
        benchmark::DoNotOptimize(headers);
    }
}
BENCHMARK(ResponseHeaderMap);

} // namespace
