# Which of the shapes the tests need an archive holds, as one line:
#   jq -r -f scripts/producers/shapes.jq FILE.har
# Each field is the number of entries that show it.
def hdr($e; $n): [$e.request.headers[]? | select((.name | ascii_downcase) == $n)] | length > 0;
def http: .request.url | test("^https?://");
.log.entries as $es
| {
    entries: ($es | length),
    cookie_both: [$es[] | select(hdr(.; "cookie") and ((.request.cookies // []) | length > 0))] | length,
    redirect_302: [$es[] | select(.response.status == 302)] | length,
    conditional: [$es[] | select(hdr(.; "if-none-match") or hdr(.; "if-modified-since"))] | length,
    form_post: [$es[] | select((.request.method | ascii_upcase) == "POST"
                               and (.request.postData.mimeType // "" | startswith("application/x-www-form-urlencoded")))] | length,
    put_body: [$es[] | select((.request.method | ascii_upcase) == "PUT"
                              and ((.request.postData.text // "") != "" or ((.request.postData.params // []) | length > 0)))] | length,
    head: [$es[] | select((.request.method | ascii_upcase) == "HEAD")] | length,
    websocket: [$es[] | select((.request.url | test("^wss?://")) or .response.status == 101)] | length,
    not_http: [$es[] | select(http | not)] | length,
    pseudo_headers: [$es[] | select([.request.headers[]? | select(.name | startswith(":"))] | length > 0)] | length,
    lower_case_method: [$es[] | select(.request.method != (.request.method | ascii_upcase))] | length
  }
| to_entries | map("\(.key)=\(.value)") | join(" ")
