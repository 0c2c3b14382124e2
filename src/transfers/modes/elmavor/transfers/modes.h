#pragma once
// The send and fetch operations of the two connection modes, for the direct folder transfer
// and the batches of batch.h:
//   - LAN: `offer` and `download` of the LAN engine;
//   - online: `upload` and `download` of the server connection, with the decision
//     "accepted" posted to "/file-decision" right before every download (a folder's index
//     and each of its parts included), since the server hands a file only to a recipient
//     who accepted it.
// The operations hold their own reference to the engine or connection, so a worker thread
// keeps them alive however long it runs; they block and belong on that worker thread. The
// online ones share one keep-alive connection to the server between their calls.

#include <memory>
#include <string>

#include "elmavor/transfers/batch.h"

namespace elmavor::lan {
class Engine;
}
namespace elmavor::server_client {
class Connection;
}

namespace elmavor::transfers {

// Offers to the LAN device `target` (a device id); fetches received offers from their
// "sender".
Operations lan_operations(std::shared_ptr<lan::Engine> engine, std::string target = {});

// Uploads to the user `target`; fetches received offers by their "file_id".
Operations online_operations(std::shared_ptr<const server_client::Connection> connection,
                             std::string target = {});

}  // namespace elmavor::transfers
