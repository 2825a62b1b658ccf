// The stock routes, all protected: the item list, adding and deleting items, consuming and
// restocking one item, the stock locations, and the stock movements of the shared activity
// log. Each handler reads its request (item, location and amount bodies through the records'
// readers, the activity `limit` through ActivityParams), calls the inventory operation the
// desktop command of the same name calls, and answers its result; the stock rules (floor,
// alerts, restock tasks, the default location) are the operations' alone.
//
// Consume and restock record the caller's session name as the person who changed the stock;
// nothing in the request (the front end's `modified_by` query included) can name someone
// else. The handlers broadcast nothing: the only broadcasts are the low-stock alert and
// restock task that consume_inventory itself posts.
//
// The operations run directly on the request's task: they are short, lock one store file at a
// time and never wait on the network.
#pragma once

#include "http/router.hpp"

namespace kivo::http::api {

void add_inventory_routes(RouteGroup& protected_group);

}  // namespace kivo::http::api
