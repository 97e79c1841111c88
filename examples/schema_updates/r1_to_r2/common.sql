-- Inventory revision 1 to 2: items get a stock-keeping unit.
ALTER TABLE `item` ADD COLUMN `sku` varchar(32);
CREATE UNIQUE INDEX `idx_item_sku` ON `item`(`sku`);
-- MySQL-family servers only: SQLite has no table character sets.
/*SQLITE*//*!50503 ALTER TABLE `item` CONVERT TO CHARACTER SET utf8mb4;*/
