// Fresh pages; see fresh_page.h.
#include "base/fresh_page.h"

void MakeFreshPage(HeaderList* headers) {
    static constexpr std::string_view kStale[] = {"Last-Modified", "ETag", "Expires",
                                                  "Cache-Control", "Age"};
    for (HeaderEntry& h : headers->entries) {
        if (!h.live)
            continue;
        for (std::string_view name : kStale)
            if (EqualsNoCase(h.name, name))
                h.live = 0;
    }
    AddHeader(headers, "Cache-Control", "no-cache");
}
