#include "LogValues.h"

#include <QString>

namespace LogValue {

bool registerTextForms()
{
    static const bool registered = [] {
        QMetaType::registerConverter<Number, QString>(
            [](const Number& number) { return QString::number(number.value); });
        QMetaType::registerConverter<std::chrono::seconds, QString>(
            [](const std::chrono::seconds& duration) { return QString::number(duration.count()) + QStringLiteral(" s"); });
        QMetaType::registerConverter<std::chrono::milliseconds, QString>([](const std::chrono::milliseconds& duration) {
            return QString::number(duration.count()) + QStringLiteral(" ms");
        });
        return true;
    }();
    return registered;
}

} // namespace LogValue
