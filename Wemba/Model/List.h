/*
 * Extends QList with a search that throws, a stable sort by key, a conversion to QVariant and the
 * ordering used when records are compared. The conversion and the comparison hand each element to
 * ElementOps<T>, and FieldValue<List<E>> builds on both for list fields.
 */
#pragma once

#include "Wemba/Logging/NotFoundException.h"
#include "Wemba/Model/ElementOps.h"
#include "Wemba/Model/ModelObject.h"

#include <QList>
#include <QVariant>

#include <algorithm>

// The list type of records and of the whole system.
template <typename T>
class List : public QList<T> {
public:
    using QList<T>::QList;
    List() = default;
    // Inheriting the constructors does not bring in the copy constructor of QList, so the
    // conversion from a plain QList is spelled out.
    List(const QList<T>& other) : QList<T>(other) {}

    // The first element that matches; throws NotFoundException when none does.
    template <typename Predicate>
    T selectFirst(Predicate predicate) const
    {
        for (const T& element : *this) {
            if (predicate(element))
                return element;
        }
        throw NotFoundException("No element was found that matched the predicate.", {}, HERE);
    }

    // Sorts stably in ascending order of key(element).
    template <typename Key>
    void sortBy(Key key)
    {
        // key runs twice in each comparison, so it should be cheap and give the same result for an
        // element throughout the sort.
        std::stable_sort(this->begin(), this->end(),
                         [&key](const T& a, const T& b) { return key(a) < key(b); });
    }

    operator QVariant() const;
};

template <typename T>
List<T>::operator QVariant() const
{
    QVariantList list;
    list.reserve(this->size());
    for (const T& element : *this)
        list.append(ElementOps<T>::toVariant(element));
    return list;
}

template <typename T>
int ModelObject::compare(const List<T>& left, const List<T>& right, Equals* visited)
{
    // Length decides before content: [9] comes before [1, 1]. Only lists of equal length are
    // compared element by element, and the first difference settles the order.
    if (left.size() != right.size())
        return left.size() < right.size() ? -1 : 1;
    for (int i = 0; i < left.size(); ++i) {
        const int c = ElementOps<T>::compare(left.at(i), right.at(i), visited);
        if (c != 0)
            return c;
    }
    return 0;
}
