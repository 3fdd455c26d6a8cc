// How fetch shows its client and request: descriptions of the net records
// for the deep dump (inspect/inspect.h), with the objects' real addresses.
#pragma once

#include "client/client.h"
#include "http/cookie_jar.h"
#include "http/request.h"
#include "inspect/inspect.h"

namespace velmic::commands {

// The client as a record value of type "net.Client": its transport (a
// reference, "<nil>" for the shared default one), its redirect hook (an
// address), its cookie jar (a reference expanded to the jar's cookies) and
// its time-out.  The jar must outlive the dump of the description.
inspect::Value DescribeClient(const net::Client& client);

// The request through a reference to it ("*net.Request"): method, URL (in its
// text form with any password shown as "xxxxx"), protocol, headers, body,
// length and host.  `req` must outlive the dump of the description.
inspect::Value DescribeRequestReference(const net::Request& req);

// The parts, for tests and for other dumps.
inspect::Value DescribeCookieJar(const net::CookieJar& jar);
inspect::Value DescribeURL(const net::URL& url);
inspect::Value DescribeHeader(const net::Header& header);

}  // namespace velmic::commands
