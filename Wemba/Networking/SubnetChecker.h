#pragma once

#include "Wemba/Model/Set.h"

#include <QHostAddress>
#include <QPair>

#include <initializer_list>

// A set of subnets, as a predicate on addresses: true when the address lies
// in at least one of them (never for an empty set).
class SubnetChecker {
public:
    // CIDR texts ("10.0.0.0/8", "fe80::/10"); duplicates collapse.
    SubnetChecker(std::initializer_list<const char*> cidrs);
    SubnetChecker operator+(const SubnetChecker& other) const;

    bool operator()(const QHostAddress& address) const;
    int size() const { return _subnets.size(); }

private:
    SubnetChecker() = default;

    Set<QPair<QHostAddress, int>> _subnets;
};
