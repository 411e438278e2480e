#pragma once

#include "Wemba/Logging/RuntimeException.h"
#include "Wemba/Model/List.h"
#include "Wemba/Model/ElementOps.h"
#include "Wemba/Model/ModelObject.h"

#include <QSet>
#include <QVariant>

#include <algorithm>
#include <random>

// The set type of records and of the whole system. Records visit, hash and
// encode set fields in sorted() order.
template <typename T>
class Set : public QSet<T> {
public:
    using QSet<T>::QSet;
    Set() = default;
    Set(const QSet<T>& other) : QSet<T>(other) {}

    // All elements in ascending order (bytes and strings by their own
    // operator<, integers by value, records by their comparison).
    List<T> sorted() const;

    // Smaller sets first, then element by element in sorted order.
    int compare(const Set<T>& other, ModelObject::Equals* visited = nullptr) const;

    // The list of the elements in sorted() order.
    operator QVariant() const;

    const T& someElement() const
    {
        if (this->isEmpty())
            throw RuntimeException("Can not take element from empty set", {}, HERE);
        return *this->constBegin();
    }

    T takeSomeElement()
    {
        if (this->isEmpty())
            throw RuntimeException("Can not take element from empty set", {}, HERE);
        auto it = this->begin();
        T element = *it;
        this->erase(it);
        return element;
    }

    // An element drawn uniformly with the given random number generator.
    template <typename Random>
    const T& randomElement(Random& random) const
    {
        if (this->isEmpty())
            throw RuntimeException("Can not take random element from empty set", {}, HERE);
        std::uniform_int_distribution<int> pick(0, this->size() - 1);
        auto it = this->constBegin();
        std::advance(it, pick(random));
        return *it;
    }

    template <typename Predicate>
    Set<T> filtered(Predicate predicate) const
    {
        Set<T> result;
        for (const T& element : *this) {
            if (predicate(element))
                result.insert(element);
        }
        return result;
    }

    Set<T> operator+(const QSet<T>& other) const
    {
        Set<T> result(*this);
        result.unite(other);
        return result;
    }
};

template <typename T>
List<T> Set<T>::sorted() const
{
    List<T> list;
    list.reserve(this->size());
    for (const T& element : *this)
        list.append(element);
    std::stable_sort(list.begin(), list.end(), &ElementOps<T>::less);
    return list;
}

template <typename T>
int Set<T>::compare(const Set<T>& other, ModelObject::Equals* visited) const
{
    if (this->size() != other.size())
        return this->size() < other.size() ? -1 : 1;
    ModelObject::Equals own;
    if (!visited)
        visited = &own;
    const List<T> mine = sorted();
    const List<T> theirs = other.sorted();
    for (int i = 0; i < mine.size(); ++i) {
        const int c = ElementOps<T>::compare(mine.at(i), theirs.at(i), visited);
        if (c != 0)
            return c;
    }
    return 0;
}

template <typename T>
Set<T>::operator QVariant() const
{
    QVariantList list;
    list.reserve(this->size());
    for (const T& element : sorted())
        list.append(ElementOps<T>::toVariant(element));
    return list;
}

template <typename T>
int ModelObject::compare(const Set<T>& left, const Set<T>& right, Equals* visited)
{
    return left.compare(right, visited);
}
