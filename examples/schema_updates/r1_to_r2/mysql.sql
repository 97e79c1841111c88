-- Inventory revision 1 to 2: stock movements.
CREATE TABLE `stock_movement`(`id` bigint primary key auto_increment,`item_id` bigint not null,foreign key(`item_id`) references item(id) on delete cascade,`quantity` integer not null,`moved_at` datetime not null default CURRENT_TIMESTAMP);
