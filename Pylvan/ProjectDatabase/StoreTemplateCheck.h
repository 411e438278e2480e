// Whether a content-store template can make a project's content store, judged
// without making one and without contacting anything: the template's "type"
// is one the store factory knows, the members that type's factory needs are
// there with the JSON types it reads, and no text in it holds a NUL
// character. A remote store's server, its credentials and its account are
// not tried: they are known only when a project's store is made. Apart from
// that, whether the stores it makes keep their content beyond the process
// (Memory and MemoryAsync, also as a partition's children, do not), which an
// operator's template for projects must.
//
//   QString problem = StoreTemplateCheck::problem(storeTemplate, factory);
//   if (problem.isEmpty())
//       problem = StoreTemplateCheck::transientProblem(storeTemplate);
//   if (problem.isEmpty())
//       problem = StoreTemplateCheck::ignoredMember(storeTemplate);
//   if (!problem.isEmpty())
//       ... refuse the template, giving the problem as the reason
#pragma once

#include <QJsonObject>
#include <QString>

class StoreFactory;

class StoreTemplateCheck {
public:
    // Why no store can be made from the template, or an empty text when the
    // checks find nothing against it.
    static QString problem(const QJsonObject& storeTemplate, const StoreFactory& factory);
    // Why the content of a store made from the template would be lost when
    // the process ends, or an empty text when it is not.
    static QString transientProblem(const QJsonObject& storeTemplate);
    // Why a member of the template would be ignored: one that names a store
    // already made (a Swift "container", an S3 "bucket" or "prefix", the
    // "uuid", or the "credentials" and "key_encoding" of a "store.json"),
    // which no factory reads from a template, since every project's content
    // store is made with its own; an empty text when there is none. For the
    // setting of a template: a stored one holding such a member still makes
    // stores as before.
    static QString ignoredMember(const QJsonObject& storeTemplate);

private:
    // The same for a template inside another (a partition's child) at the
    // given depth; "where" names it in the reason.
    static QString problemAt(const QJsonObject& storeTemplate, const StoreFactory& factory, int depth,
                             const QString& where);
    // The first text (member name or string value) holding a NUL, as the
    // path of members leading to it; empty when there is none.
    static QString nulPlace(const QJsonValue& value, const QString& where, int depth);
    static QString transientProblemAt(const QJsonObject& storeTemplate, int depth);
    static QString ignoredMemberAt(const QJsonObject& storeTemplate, int depth, const QString& where);
    static QString partitionProblem(const QJsonObject& storeTemplate, const StoreFactory& factory, int depth,
                                    const QString& where);
    static QString s3Problem(const QJsonObject& storeTemplate);
    static QString swiftProblem(const QJsonObject& storeTemplate);
};
