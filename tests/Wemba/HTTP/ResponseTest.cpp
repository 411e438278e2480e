/*
 * Follows a Response from pending to ready, and on through a second value and its destruction,
 * with an eye on who owns the body device. A value may be given at construction or later through
 * setValue, which stores status, headers and body and signals ready each time. Replaced devices
 * and those of a destroyed response go away through Qt's deferred delete. No event loop runs in
 * these tests, so they must deliver those events themselves before checking that a device is gone.
 */
#include "Wemba/HTTP/HeaderValues.h"
#include "Wemba/HTTP/Response.h"

#include "Support/Thrown.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

namespace ResponseTestLocal {

namespace {

using namespace HTTP;

void runDeferredDeletes()
{
    // The null receiver covers the objects of the current thread. The event type is named because
    // Qt holds deferred deletes back from an ordinary flush outside an event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(HttpResponse, pendingUntilSetValue)
{
    Response response(nullptr);
    EXPECT_FALSE(response.isReady());
    EXPECT_FALSE(response.hasBody());
    // Until a value is set the status code is -1, which is no HTTP status.
    EXPECT_EQ(response.status().code(), -1);
    EXPECT_EQ(TestSupport::thrownMessage([&] { response.body(); }), "Response body isn't ready yet");

    int ready = 0;
    // A lambda connected without a context object runs directly inside the emit, so the counter is
    // up to date as soon as setValue returns.
    QObject::connect(&response, &Response::ready, [&] { ++ready; });
    response.setValue(Status::Ok, {}, QByteArray("x"));
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(response.isReady());
    EXPECT_TRUE(response.hasBody());
    EXPECT_EQ(response.status(), Status::Ok);
    EXPECT_EQ(response.body().readAll(), "x");
    EXPECT_EQ(response.body().parent(), &response);
}

TEST(HttpResponse, readyFromTheStart)
{
    const Response fromTriplet(Response::Triplet(Status::NoContent, Headers{Header::ContentPlain}, QByteArray()));
    EXPECT_TRUE(fromTriplet.isReady());
    EXPECT_EQ(fromTriplet.status(), Status::NoContent);
    EXPECT_EQ(fromTriplet.headers().getRaw(Header::ContentType), "text/plain; charset=utf-8");
    // An empty QByteArray still gives a readable device of size 0. Only the null device pointer
    // further down gives a response that is ready but has no body.
    ASSERT_TRUE(fromTriplet.hasBody());
    EXPECT_EQ(fromTriplet.body().size(), 0);
    EXPECT_TRUE(fromTriplet.body().isReadable());

    const Response fromBytes(Status::Created, {}, QByteArray("abc"));
    EXPECT_EQ(fromBytes.body().size(), 3);

    const Response withoutBody(Status::Ok, {}, qunique_ptr<QIODevice>());
    EXPECT_TRUE(withoutBody.isReady());
    EXPECT_FALSE(withoutBody.hasBody());
}

TEST(HttpResponse, adoptsOnlyDevicesWithoutParent)
{
    QObject owner;
    // This buffer already belongs to owner and keeps that parent, although it is passed in a
    // qunique_ptr. The orphan below becomes a child of the response.
    auto* parented = new QBuffer(&owner);
    Response response(nullptr);
    response.setValue(Status::Ok, {}, qunique_ptr<QIODevice>(parented));
    EXPECT_EQ(parented->parent(), &owner);

    auto* orphan = new QBuffer;
    response.setValue(Status::Ok, {}, qunique_ptr<QIODevice>(orphan));
    EXPECT_EQ(orphan->parent(), &response);
}

TEST(HttpResponse, secondSetValueSignalsAgainAndDeletesTheFirstDeviceLater)
{
    Response response(nullptr);
    int ready = 0;
    QObject::connect(&response, &Response::ready, [&] { ++ready; });
    response.setValue(Status::Ok, Headers{Header::Server("a")}, QByteArray("first"));
    // A QPointer turns null when its object is destroyed, so it can be asked about the device
    // after the response has moved on to another one.
    QPointer<QIODevice> first = &response.body();

    response.setValue(Response::Triplet(Status::Accepted, {}, QByteArray("second")));
    EXPECT_EQ(ready, 2);
    EXPECT_FALSE(first.isNull()) << "deleted at once";
    EXPECT_EQ(response.status(), Status::Accepted);
    // The second value replaces the headers as a whole: the Server header of the first value is
    // gone, not merged.
    EXPECT_TRUE(response.headers().isEmpty());
    EXPECT_EQ(response.body().readAll(), "second");
    runDeferredDeletes();
    EXPECT_TRUE(first.isNull());

    // Passing the response's own headers leaves them unchanged.
    response.setValue(Status::Ok, Headers{Header::Server("b")}, QByteArray());
    response.setValue(Status::Ok, response.headers(), QByteArray());
    EXPECT_EQ(response.headers().getRaw(Header::Server), "b");
}

TEST(HttpResponse, destroyedResponseDeletesItsDeviceLater)
{
    // Declared outside the block so that it can still be checked after the response is gone.
    QPointer<QIODevice> body;
    {
        Response response(Status::Ok, {}, QByteArray("x"));
        body = &response.body();
    }
    // QObject's destructor deletes children at once, and the device was a child of the response.
    // That it still exists here means it was detached first and left to the deferred delete.
    EXPECT_FALSE(body.isNull());
    runDeferredDeletes();
    EXPECT_TRUE(body.isNull());
}

} // namespace

} // namespace ResponseTestLocal
