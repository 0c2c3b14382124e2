// The information box of the buttons whose windows are still to come (the transfer buttons,
// transfer_buttons.cpp).

#include "app.h"

namespace elmavor::app {

void App::not_available(const QString& feature) {
    shell_.dialogs().information(
        shell_.root(), QStringLiteral("Elmavor"),
        feature + QStringLiteral(" is not available in this version yet."));
}

}  // namespace elmavor::app
