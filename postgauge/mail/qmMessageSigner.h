#pragma once
// The link between a mail message and a component that signs the lines it
// composes and verifies the lines it parses (DKIM). The message refers to a
// signer without owning it and forgets it when the signer goes away.

#include "postgauge/core/qmComponent.h"
#include "postgauge/core/qmStrings.h"

namespace qm {

// What a message signs its composed lines and verifies its parsed ones with (the DKIM component).
class TqmMessageSigner : public TComponent {
public:
    // The component constructors.
    using TComponent::TComponent;

    // A whole composed message (header, empty line, body); the signer adds its
    // signature field to these lines.
    virtual void Sign(TStrings& ALines) = 0;
    // The received lines of a message after it was parsed; raises on a failed check.
    virtual void Verify(const TStrings& ALines) = 0;
};

} // namespace qm
