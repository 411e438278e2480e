#pragma once

#include "Wemba/Model/Set.h"

#include <QUrl>

// Sets of URLs as records carry them: one text per URL.
namespace UrlTexts {

// Each text read in tolerant mode; texts naming one URL give one element, a
// text that is no URL an invalid one.
Set<QUrl> parse(const Set<QString>& texts);
// Each URL's default (pretty-decoded) text.
Set<QString> format(const Set<QUrl>& urls);

} // namespace UrlTexts
