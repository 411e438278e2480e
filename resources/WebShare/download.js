// The download page's script: finds the shared file through the site
// ("quickshare/<ticket>"), retrying every 2 s up to five times, and offers
// the site's download link; loads a background photograph on its own.

// The image service's endpoint for one random photograph, its access token
// and the photo collection the page shows.
var backgroundEndpoint = "https://api.unsplash.com/photos/random";
var backgroundClientId = "c7e45058a597312b8fe843db0377a1685ea83323848a7792ad9315b374ed8eed";
var backgroundCollection = "1065976";

// The query parameter's value, "+" read as a space; "" when it is absent.
function getUrlParameter(name) {
    var escaped = name.replace(/[\[\]\\^$.|?*+(){}]/g, "\\$&");
    var match = new RegExp("[?&]" + escaped + "=([^&#]*)").exec(window.location.search);
    if (match === null)
        return "";
    var value = match[1].replace(/\+/g, " ");
    try {
        return decodeURIComponent(value);
    } catch (malformed) {
        // A stray "%" reaches the site as it is, which refuses the ticket.
        return value;
    }
}

// Asks for the file's metadata; a failure is retried after 2000 ms while
// retries stays below 5, so a series is at most six requests.
function fetchMeta(retries = 0) {
    $(".scanning").show();
    $(".download").hide();
    $(".failure").hide();
    $.ajax({url: "quickshare/" + getUrlParameter("qs"), dataType: "json"})
        .done(function (answer) {
            $(".scanning").hide();
            $(".download").show();
            $("#downloadButton").attr("href", answer === null ? "" : answer.downloadURL);
        })
        .fail(function (request) {
            if (retries < 5) {
                setTimeout(function () { fetchMeta(retries + 1); }, 2000);
                return;
            }
            console.log("No peer served the file:", request.status, request.responseText);
            $(".scanning").hide();
            $(".failure").show();
        });
}

// One photograph of the collection, as large as the window; a failure
// leaves the plain background.
function loadBackground() {
    $.ajax({
        url: backgroundEndpoint,
        dataType: "json",
        data: {client_id: backgroundClientId, collections: backgroundCollection, w: $(window).width(), h: $(window).height()}
    }).done(function (answer) {
        var url = answer && answer.urls && answer.urls.custom;
        if (typeof url !== "string")
            return;
        $(".artwork").css({"background-size": "cover", "background-image": "url(\"" + encodeURI(url) + "\")"}).fadeIn(10000);
    });
}
