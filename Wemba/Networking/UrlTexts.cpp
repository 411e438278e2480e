#include "Wemba/Networking/UrlTexts.h"

Set<QUrl> UrlTexts::parse(const Set<QString>& texts)
{
    Set<QUrl> urls;
    for (const QString& text : texts)
        urls.insert(QUrl(text, QUrl::TolerantMode));
    return urls;
}

Set<QString> UrlTexts::format(const Set<QUrl>& urls)
{
    Set<QString> texts;
    for (const QUrl& url : urls)
        texts.insert(url.toString());
    return texts;
}
