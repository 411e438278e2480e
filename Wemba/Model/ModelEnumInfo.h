#pragma once

#include <QMetaType>
#include <QString>

#include <vector>

// The element type of an enum field: the enum's name and its value names in
// value order (value v is named values()[v]).
class ModelEnumInfo {
public:
    ModelEnumInfo() = default;
    ModelEnumInfo(const QString& name, const std::vector<QString>& values) : _name(name), _values(values) {}

    const QString& name() const { return _name; }
    const std::vector<QString>& values() const { return _values; }

private:
    QString _name;
    std::vector<QString> _values;
};

Q_DECLARE_METATYPE(ModelEnumInfo)
