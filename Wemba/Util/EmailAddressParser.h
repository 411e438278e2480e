#pragma once

#include <QString>

// Checks e-mail addresses against the general RFC 5322 form.
class EmailAddressParser {
public:
    // False for more than 254 characters; otherwise the lower-cased address
    // must match a dot-atom or quoted local part, "@", and a domain of labels
    // or an address literal in square brackets.
    static bool isValid(const QString& address);
};
