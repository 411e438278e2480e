/*
 * Splits the source text of an argument list at its top-level commas and pairs each piece with the
 * value at the same position, giving a map sorted by name. For "a, f(b, c)" and the values 1 and 2
 * it yields a = 1 and "f(b, c)" = 2.
 */
#include "CollectVariables.h"

QMap<QString, QVariant> _CollectVariables::call(const QList<QVariant>& values) const
{
    QMap<QString, QVariant> result;
    int used = 0;
    // Names beyond the values are ignored: they have nothing to pair with.
    auto insert = [&](const QString& name) {
        if (used < values.size())
            result.insert(name.trimmed(), values.at(used));
        ++used;
    };

    QString name;
    int depth = 0;
    bool inQuotes = false;
    const int length = _names.size();
    for (int i = 0; i < length; ++i) {
        const QChar c = _names.at(i);
        if (!inQuotes && depth == 0 && c == QLatin1Char(',')) {
            insert(name);
            name.clear();
            depth = 0;
            inQuotes = false;
            continue;
        }
        name += c;
        if (inQuotes) {
            if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else if (c == QLatin1Char('\\')) {
                // The character after a backslash is taken unread, so an escaped quote does not
                // end the string; a backslash at the very end has no partner and stops the scan.
                if (i + 1 >= length)
                    break;
                name += _names.at(++i);
            }
        } else if (c == QLatin1Char('(')) {
            ++depth;
        } else if (c == QLatin1Char(')')) {
            if (depth > 0)
                --depth;
        } else if (c == QLatin1Char('"')) {
            inQuotes = true;
        }
    }
    // The last name has no comma behind it. Blank text here, as with an empty list, adds no entry.
    if (!name.trimmed().isEmpty())
        insert(name);
    return result;
}
