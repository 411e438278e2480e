/*
 * Keeps the named figures in one sorted map and mirrors a fixed group of integer counters into the
 * settings. Counting goes through getStatisticByName, which finds or creates the entry under
 * _mutex, then adds atomically outside that lock; a persistent counter is written to the settings
 * straight afterwards under _persistMutex. Construction loads the persistent counters before it
 * counts the start, and destruction writes them once more. The listings walk the map with _mutex
 * held, so a function that computes a value must not call back into the collector.
 */
#include "Pylvan/Statistics/StatisticsCollector.h"

#include "Wemba/Application/Settings.h"
#include "Wemba/Logging/Log.h"

#include <QLatin1String>

namespace {
// Keeps the text of the blank test readable in the invariant line.
QLatin1String lit(const char* text)
{
    return QLatin1String(text);
}
} // namespace

const QMap<QString, QString> StatisticsCollector::_persistentStatistics = {
    {QStringLiteral("runtime.startCount"), QStringLiteral("startCount")},
    {QStringLiteral("runtime.crashCount"), QStringLiteral("crashCount")},
    {QStringLiteral("StatKvsIdentityGetCount"), QStringLiteral("StatKvsIdentityGetCount")},
    {QStringLiteral("StatKvsIdentityDeleteCount"), QStringLiteral("StatKvsIdentityDeleteCount")},
    {QStringLiteral("StatKvsAclGetCount"), QStringLiteral("StatKvsAclGetCount")},
    {QStringLiteral("StatKvsAclDeleteCount"), QStringLiteral("StatKvsAclDeleteCount")},
    {QStringLiteral("StatKvsAvatarGetCount"), QStringLiteral("StatKvsAvatarGetCount")},
    {QStringLiteral("StatKvsAvatarDeleteCount"), QStringLiteral("StatKvsAvatarDeleteCount")},
};

// A name outside the persistent map leaves _persistentName empty, which is how addValue tells that
// no settings write is due.
StatisticsCollector::Statistic::Statistic(const QString& name)
    : _persistentName(_persistentStatistics.contains(name) ? name : QString())
{
}

QString StatisticsCollector::IntegerBaseStatistic::getValue() const
{
    return QString::number(intValue());
}

QJsonValue StatisticsCollector::IntegerBaseStatistic::jsonValue() const
{
    // JSON numbers are doubles here, so a count stays exact up to 2^53 and may be rounded beyond
    // that.
    return QJsonValue(static_cast<double>(intValue()));
}

qint64 StatisticsCollector::IntegerStatistic::intValue() const
{
    return _value.load();
}

void StatisticsCollector::IntegerStatistic::setValue(qint64 value)
{
    _value.exchange(value);
}

void StatisticsCollector::IntegerStatistic::addValue(qint64 amount)
{
    _value.fetch_add(amount);
}

StatisticsCollector::DynamicStatistic::DynamicStatistic(const QString& name, std::function<qint64()> function)
    : IntegerBaseStatistic(name), _function(std::move(function))
{
}

qint64 StatisticsCollector::DynamicStatistic::intValue() const
{
    // An empty function counts as 0, because calling it would throw std::bad_function_call.
    return _function ? _function() : 0;
}

StatisticsCollector::StringStatistic::StringStatistic(const QString& name, const QString& value)
    : Statistic(name), _value(value)
{
}

QString StatisticsCollector::StringStatistic::getValue() const
{
    QMutexLocker lock(&_mutex);
    return _value;
}

QJsonValue StatisticsCollector::StringStatistic::jsonValue() const
{
    QMutexLocker lock(&_mutex);
    return QJsonValue(_value);
}

void StatisticsCollector::StringStatistic::setValue(const QString& value)
{
    QMutexLocker lock(&_mutex);
    _value = value;
}

StatisticsCollector::StatisticsCollector(Settings& settings, bool platformFlag) : _settings(settings)
{
    // The lookup is used for its side effect: it creates the counter with value 0, so the listings
    // show it even when the settings hold nothing yet.
    for (const QString& name : _persistentStatistics.keys())
        getStatisticByName<IntegerStatistic>(name);
    // Loading must come before the start is counted: with 41 stored, the counter loads as 41 and
    // 42 is written back. The other order would write 1 over the stored 41.
    loadStatistics();
    // Written through at once, so that a run that crashes is still counted.
    if (IntegerStatistic* startCount = getStatisticByName<IntegerStatistic>(QStringLiteral("runtime.startCount"))) {
        startCount->addValue(1);
        persist(QStringLiteral("runtime.startCount"));
    }
    // elapsed() has no defined result before start(), and the statistic added next reads it.
    _runtime.start();
    addStatistic(QStringLiteral("runtime.currentRuntime"),
                 std::make_unique<DynamicStatistic>(QStringLiteral("runtime.currentRuntime"),
                                                    [this] { return _runtime.elapsed(); }));
    setPlatformStat(platformFlag);
}

StatisticsCollector::~StatisticsCollector()
{
    // Catches values changed through a statistic's own setValue or addValue, which do not write to
    // the settings.
    dumpStatistics();
}

bool StatisticsCollector::acceptableName(const QString& name)
{
    if (INVARIANT_FAILED(name.isEmpty()))
        return false;
    // The readable listing separates name and value by one space, so a space inside a name would
    // make its line ambiguous.
    if (INVARIANT_FAILED(name.contains(lit(" "))))
        return false;
    if (INVARIANT_FAILED(name.length() > 80))
        return false;
    return true;
}

void StatisticsCollector::persist(const QString& name)
{
    const auto key = _persistentStatistics.constFind(name);
    if (key == _persistentStatistics.constEnd())
        return;
    IntegerStatistic* statistic = getStatisticByName<IntegerStatistic>(name);
    if (!statistic)
        return;
    // The value is read under the lock, so the last write carries the newest value.
    QMutexLocker lock(&_persistMutex);
    // Example: two threads each add 1 to a count of 4. The slower one reads 6 here instead of
    // carrying a 5 from before the lock, so it cannot write 5 over 6.
    _settings.setValue(key.value(), QString::number(statistic->intValue()));
}

void StatisticsCollector::addValue(QString name, unsigned long amount)
{
    // The first count of a new name creates its counter. A refused name, or one held by a text or
    // computed statistic, gives null and the amount is dropped.
    IntegerStatistic* statistic = getStatisticByName<IntegerStatistic>(name);
    if (!statistic)
        return;
    statistic->addValue(static_cast<qint64>(amount));
    if (!statistic->_persistentName.isEmpty())
        persist(statistic->_persistentName);
}

QString StatisticsCollector::getValue(QString name)
{
    // Reading uses the same find-or-create lookup, so a new acceptable name is registered and
    // reads as "0"; an empty string means a refused name or another kind of statistic.
    IntegerStatistic* statistic = getStatisticByName<IntegerStatistic>(name);
    return statistic ? statistic->getValue() : QString();
}

QJsonValue StatisticsCollector::getJsonStatistic(const QString& name)
{
    IntegerStatistic* statistic = getStatisticByName<IntegerStatistic>(name);
    return statistic ? statistic->jsonValue() : QJsonValue(QJsonValue::Null);
}

QJsonObject StatisticsCollector::getJsonStatistics()
{
    QMutexLocker lock(&_mutex);
    QJsonObject result;
    // The lock order is _mutex first, then a text statistic's own mutex. StringStatistic::setValue
    // takes only the second, so the two cannot block each other.
    for (const auto& [name, statistic] : _statistics)
        result.insert(name, statistic->jsonValue());
    return result;
}

QString StatisticsCollector::getReadableStatistics(const QString& selector)
{
    Q_UNUSED(selector);
    QMutexLocker lock(&_mutex);
    QString result;
    for (const auto& [name, statistic] : _statistics)
        result += name + QLatin1Char(' ') + statistic->getValue() + QLatin1Char('\n');
    return result;
}

void StatisticsCollector::incrementCrashcount()
{
    // Written through at once, since a crashing process may not reach the destructor's dump.
    if (IntegerStatistic* crashCount = getStatisticByName<IntegerStatistic>(QStringLiteral("runtime.crashCount"))) {
        crashCount->addValue(1);
        persist(QStringLiteral("runtime.crashCount"));
    }
}

void StatisticsCollector::setPlatformStat(bool platformFlag)
{
    auto platform = std::make_unique<IntegerStatistic>(QStringLiteral("runtime.platform"));
    platform->setValue(platformFlag ? 3 : 13);
    addStatistic(QStringLiteral("runtime.platform"), std::move(platform));
}

void StatisticsCollector::loadStatistics()
{
    // Every persistent statistic is made by the constructor and never removed.
    for (auto key = _persistentStatistics.constBegin(); key != _persistentStatistics.constEnd(); ++key) {
        IntegerStatistic* statistic = getStatisticByName<IntegerStatistic>(key.key());
        if (!statistic)
            continue;
        // An absent key gives an invalid QVariant, which leaves the counter as it stands.
        const QVariant stored = _settings.value(key.value(), QVariant());
        // 64 bits: counters at or above 2^31 load back unchanged. A text that
        // is no decimal number loads as 0.
        if (stored.isValid())
            statistic->setValue(stored.toLongLong());
    }
}

void StatisticsCollector::dumpStatistics()
{
    // Every persistent statistic is made by the constructor and never removed.
    for (const QString& name : _persistentStatistics.keys())
        persist(name);
}

void StatisticsCollector::addStatistic(const QString& name, std::unique_ptr<Statistic> statistic)
{
    QMutexLocker lock(&_mutex);
    // emplace does not replace an entry, so pointers handed out by getStatisticByName stay valid
    // for the collector's lifetime.
    _statistics.emplace(name, std::move(statistic));
}

void StatisticsCollector::setStringStatistic(const QString& name, const QString& value)
{
    addStatistic(name, std::make_unique<StringStatistic>(name, value));
}
