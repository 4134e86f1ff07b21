update t set s = 'it''s \' -- ;' where id = 1; # done
