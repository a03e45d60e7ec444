// The wiring of the features into the dispatcher: the local pages, the BBS
// request rewrite, the page rewriters and the post recorder.
#pragma once

// Registers every feature with the dispatcher; called once at start-up,
// before the accept loop runs.
void WireFeatures();
