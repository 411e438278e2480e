/*
 * Screens a body token by token before building a tree from it, then reads the code and message by
 * position, not by element name. A rejected body ends as empty text, not as an exception.
 */
#include "Wemba/Util/Aws/ErrorDocument.h"

#include <QDomDocument>
#include <QDomElement>
#include <QXmlStreamReader>

namespace Aws {

bool parseDocument(const QByteArray& body, QDomDocument& document)
{
    document = QDomDocument();
    // Checked with the streaming reader first: the tree builder would follow
    // any depth and expand declared entities.
    QXmlStreamReader reader(body);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
        case QXmlStreamReader::EntityReference:
            return false;
        case QXmlStreamReader::StartElement:
            // The document element counts as depth 1, so 32 nested elements pass and the 33rd
            // fails.
            if (++depth > maximumDocumentDepth)
                return false;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // The loop also ends at a parse error, so only this tells a broken or cut-off body from a
    // complete one.
    if (reader.hasError())
        return false;
    if (!document.setContent(body)) {
        document = QDomDocument();
        return false;
    }
    return true;
}

namespace {

// The document element's first child element; the document owns it.
QDomElement awsErrorCodeElement(const QByteArray& body, QDomDocument& document)
{
    if (!parseDocument(body, document))
        return QDomElement();
    return document.documentElement().firstChildElement();
}

} // namespace

QString extractErrorCode(const QByteArray& body)
{
    QDomDocument document;
    // A null element's text is empty, which covers both a failed parse and a document element
    // without children.
    return awsErrorCodeElement(body, document).text();
}

QString extractErrorMessage(const QByteArray& body)
{
    QDomDocument document;
    return awsErrorCodeElement(body, document).nextSiblingElement().text();
}

QString extractError(const QByteArray& body)
{
    // The labels stay even when both texts are empty.
    return QStringLiteral("Error Code: ") + extractErrorCode(body) + QStringLiteral(" Error Message: ") +
           extractErrorMessage(body);
}

} // namespace Aws
