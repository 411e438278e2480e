#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

class Settings;

// The device's registry of named figures: counters, computed values and
// texts. Any thread may count or read. The counters named in
// _persistentStatistics survive restarts through the settings.
class StatisticsCollector {
public:
    class Statistic {
    public:
        explicit Statistic(const QString& name);
        virtual ~Statistic() = default;
        virtual QString getValue() const = 0;
        virtual QJsonValue jsonValue() const = 0;

        // The statistic's name when it is persistent, else empty.
        const QString _persistentName;
    };

    class IntegerBaseStatistic : public Statistic {
    public:
        using Statistic::Statistic;
        QString getValue() const override;
        QJsonValue jsonValue() const override;
        virtual qint64 intValue() const = 0;
    };

    class IntegerStatistic : public IntegerBaseStatistic {
    public:
        using IntegerBaseStatistic::IntegerBaseStatistic;
        qint64 intValue() const override;
        void setValue(qint64 value);
        void addValue(qint64 amount);

    private:
        std::atomic<qint64> _value{0};
    };

    class DynamicStatistic : public IntegerBaseStatistic {
    public:
        DynamicStatistic(const QString& name, std::function<qint64()> function);
        qint64 intValue() const override;

    private:
        std::function<qint64()> _function;
    };

    class StringStatistic : public Statistic {
    public:
        explicit StringStatistic(const QString& name, const QString& value = {});
        QString getValue() const override;
        QJsonValue jsonValue() const override;
        void setValue(const QString& value);

    private:
        mutable QMutex _mutex;
        QString _value;
    };

    // Statistic name to settings key of the counters kept across restarts.
    static const QMap<QString, QString> _persistentStatistics;

    StatisticsCollector(Settings& settings, bool platformFlag);
    ~StatisticsCollector();
    StatisticsCollector(const StatisticsCollector&) = delete;
    StatisticsCollector& operator=(const StatisticsCollector&) = delete;

    // The statistic of that name, created with value 0 when the name is new;
    // null for a refused name or a statistic of another kind.
    template <typename T>
    T* getStatisticByName(const QString& name);

    void addValue(QString name, unsigned long amount);
    QString getValue(QString name);
    QJsonValue getJsonStatistic(const QString& name);
    QJsonObject getJsonStatistics();
    // One line "<name> <value>\n" per statistic, in name order. The selector
    // is accepted and ignored.
    QString getReadableStatistics(const QString& selector);

    void incrementCrashcount();
    void setPlatformStat(bool platformFlag);
    void loadStatistics();
    void dumpStatistics();

    // Adds the statistic under the name when the name is free; otherwise the
    // existing statistic stays and the new one is discarded.
    void addStatistic(const QString& name, std::unique_ptr<Statistic> statistic);
    void setStringStatistic(const QString& name, const QString& value);

private:
    static bool acceptableName(const QString& name);
    // Writes the current value of a persistent integer statistic to the settings.
    void persist(const QString& name);

    Settings& _settings;
    std::map<QString, std::unique_ptr<Statistic>> _statistics;
    QMutex _mutex;
    // Serialises the writes of persistent counters to the settings.
    QMutex _persistMutex;
    QElapsedTimer _runtime;
};

template <typename T>
T* StatisticsCollector::getStatisticByName(const QString& name)
{
    if (!acceptableName(name))
        return nullptr;
    QMutexLocker lock(&_mutex);
    auto found = _statistics.find(name);
    if (found == _statistics.end())
        found = _statistics.emplace(name, std::make_unique<T>(name)).first;
    return dynamic_cast<T*>(found->second.get());
}
