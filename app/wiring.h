// The wiring of the features into the request pipeline: the local pages (the
// banner last), the BBS request rewrite, the page rewriters as response
// filters and the post recorder after the relay.
#pragma once

// Registers every feature with the pipeline; called once at start-up,
// before the accept loop runs.
void WireFeatures();
