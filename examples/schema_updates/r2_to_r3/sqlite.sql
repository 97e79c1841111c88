-- Inventory revision 2 to 3 on SQLite: the audit log, under the table name the database maps
-- "audit_log" to ("table-names" in its configuration), and movements found by item. The step
-- runs in one transaction with its new revision. The placeholders stay unquoted on purpose: a
-- database without that mapping fails on the first statement instead of getting a table
-- literally named after the placeholder; once mapped, the step runs again from the start.
CREATE TABLE IF NOT EXISTS {{audit_log}}(`id` integer primary key autoincrement,`action` varchar(32) not null,`detail` text,`created_at` datetime not null default CURRENT_TIMESTAMP);
CREATE INDEX IF NOT EXISTS idx_{{audit_log}}_created_at ON {{audit_log}}(`created_at` DESC);
CREATE INDEX IF NOT EXISTS `idx_stock_movement_item` ON `stock_movement`(`item_id`);
