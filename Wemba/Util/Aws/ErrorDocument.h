#pragma once

#include <QByteArray>
#include <QString>

class QDomDocument;

// The XML documents of S3-compatible services: a guarded parse, and the code
// and message of an error document:
//
//   <Error><Code>NoSuchKey</Code><Message>The key does not exist.</Message></Error>
//
// gives "Error Code: NoSuchKey Error Message: The key does not exist.".
namespace Aws {

// The deepest element nesting a service document may have.
constexpr int maximumDocumentDepth = 32;

// Parses body into document. False, with the document left empty, for a body
// that is not well-formed XML, holds a document type declaration (no entity
// is ever expanded) or nests elements deeper than maximumDocumentDepth.
bool parseDocument(const QByteArray& body, QDomDocument& document);

// The text of the document element's first child element, whatever its
// name; empty when the body is no such document.
QString extractErrorCode(const QByteArray& body);
// The text of the element after that one; empty when there is none.
QString extractErrorMessage(const QByteArray& body);
// "Error Code: " + code + " Error Message: " + message.
QString extractError(const QByteArray& body);

} // namespace Aws
