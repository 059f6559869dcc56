// One file from the update server into the data folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace datafolder {
class Store;
}  // namespace datafolder

namespace update {

class HttpClient;

// Fetches https://<server>/v1/<remoteName>/?version=<version> and stores a 200 body in
// dataFolder\<localName>. Returns the error text on any failure.
Error updateFile(const std::string& dataFolder, std::string_view remoteName, std::string_view localName);
// The same through `store`, which the caller keeps (the worker's holds the data folder across a pass).
Error updateFile(datafolder::Store& store, const std::string& dataFolder, std::string_view remoteName,
                 std::string_view localName);

// The same for any https URL, with the platform's client and store. The 30-second limit
// bounds the client only: the request, its redirects, the response headers and every read of
// the body, counted from the request. The store's work has no limit of its own: the folder
// and the new file are made after the headers and the pieces written between reads (their
// time runs on the same clock, so a slow disk leaves the reads less of it), and putting the
// file in place after the body's end runs without any limit.
Error fetchToFile(const std::string& url, const std::string& dataFolder, std::string_view localName);

// The download itself over a client and a store: redirects, status, body decoding and storing.
Error download(HttpClient& client, datafolder::Store& store, const std::string& url, const std::string& dataFolder,
               std::string_view localName);

// The request URL for `remoteName` on the update server.
std::string updateUrl(std::string_view remoteName);

// "code reason" as a status error shows it: the reason as sent over HTTP/1.1 (the code alone
// when the line has none); the standard phrase over HTTP/2, which sends none (`reason` absent).
std::string statusText(int status, const std::optional<std::string>& reason);

}  // namespace update
