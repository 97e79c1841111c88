-- Inventory revision 1 to 2 on MySQL-family servers: items get a stock-keeping unit, categories a
-- description, and stock movements arrive. These servers commit every DDL statement at once, so a
-- step that fails half-way keeps what it did; each statement therefore checks before it changes
-- anything, and the whole step runs again from the top after a failure.
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'item' AND column_name = 'sku') = 0, 'ALTER TABLE `item` ADD COLUMN `sku` varchar(32)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'item' AND index_name = 'idx_item_sku') = 0, 'CREATE UNIQUE INDEX `idx_item_sku` ON `item`(`sku`)', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;
SET @ddl = IF((SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'category' AND column_name = 'description') = 0, 'ALTER TABLE `category` ADD COLUMN `description` varchar(255) not null default ''''', 'DO 0');
PREPARE step FROM @ddl;
EXECUTE step;
DEALLOCATE PREPARE step;
-- Versioned blocks, which these servers read themselves. The ";" stands after the comment: one
-- inside it would end the statement there and leave the "*/" behind.
/*!00000 UPDATE `category` SET `description` = `name` WHERE `description` = ''*/;
/*!50503 ALTER TABLE `item` CONVERT TO CHARACTER SET utf8mb4*/;
CREATE TABLE IF NOT EXISTS `stock_movement`(`id` bigint primary key auto_increment,`item_id` bigint not null,foreign key(`item_id`) references item(id) on delete cascade,`quantity` integer not null,`moved_at` datetime not null default CURRENT_TIMESTAMP);
