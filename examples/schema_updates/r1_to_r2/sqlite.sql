-- Inventory revision 1 to 2: stock movements.
CREATE TABLE `stock_movement`(`id` integer primary key autoincrement,`item_id` integer not null references item(id) on delete cascade,`quantity` integer not null,`moved_at` datetime not null default CURRENT_TIMESTAMP);
